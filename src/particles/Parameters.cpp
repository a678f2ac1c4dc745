// Start values of the shared parameters.
#include "Parameters.h"

float magneticField = 5.0f;
float electricField = 1.5f;
float ratio = 1.0f;
float speed = 0.2f;
int trajectoryChild = -1;
int localParticles = 0;
