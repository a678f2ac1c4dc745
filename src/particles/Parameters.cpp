// Start values of the shared parameters.
#include "Parameters.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

// Holds the shared values and checks labels in a chain: prefix match, number parse, range test,
// with NaN carrying a failed parse through to refusal.
float magneticField = 5.0f;
float electricField = 1.5f;
float ratio = 1.0f;
float speed = 0.2f;
int trajectoryChild = -1;
int localParticles = 0;

// For B the bound is 10 + 0.5, so -10.5 passes and 10.6 does not.
bool isParameterValue(float value, ParameterSteps steps) {
  return std::isfinite(value) &&
         std::fabs(value) <= steps.limit + steps.step;
}

float parseParameterLabel(const char *text, size_t length, size_t prefixLength) {
  const float none = std::numeric_limits<float>::quiet_NaN();
  if (!text || length <= prefixLength || length > MAX_PARAMETER_LABEL_BYTES) return none;
  const char *begin = text + prefixLength;
  const char *end = text + length;
  float value = 0.0f;
  const auto result = std::from_chars(begin, end, value);
  // from_chars stops quietly at the first unusable character, so "1.5x" is refused only by the end
  // test.
  if (result.ec != std::errc() || result.ptr != end) return none;
  return value;
}

bool isParameterLabel(const char *text, size_t length, const char *prefix,
                      ParameterSteps steps) {
  const size_t prefixLength = std::strlen(prefix);
  // The length test comes first so memcmp stays inside text.
  if (length < prefixLength || std::memcmp(text, prefix, prefixLength) != 0) return false;
  return isParameterValue(parseParameterLabel(text, length, prefixLength), steps);
}
