// Start values of the shared parameters.
#include "Parameters.h"

#include <cmath>

float magneticField = 5.0f;
float electricField = 1.5f;
float ratio = 1.0f;
float speed = 0.2f;
int trajectoryChild = -1;
int localParticles = 0;

bool isParameterValue(float value, ParameterSteps steps) {
  return std::isfinite(value) &&
         std::fabs(value) <= steps.limit + steps.step;
}
