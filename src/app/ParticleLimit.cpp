// The particle total this computer can build.
#include "ParticleLimit.h"

#include <algorithm>
#include <climits>

int64_t particleCapacity(int64_t memoryBytes) {
  if (memoryBytes <= 0) return INT_MAX;
  return std::min<int64_t>(INT_MAX, memoryBytes / PARTICLE_MIN_BYTES);
}

std::string particleTotalProblem(int64_t numComputers, int64_t perComputer,
                                 int64_t capacity) {
  // perComputer is at least 1 and capacity at most INT_MAX, so the test
  // below cannot overflow.
  if (perComputer <= capacity && numComputers <= capacity / perComputer) {
    return std::string();
  }
  std::string text = "velotrix: ";
  if (numComputers == 1) {
    text += std::to_string(perComputer) + " particles";
  } else {
    text += "the group's " + std::to_string(numComputers) +
            " computers x " + std::to_string(perComputer) + " particles";
  }
  text += " are more than this computer can build: at most " +
          std::to_string(capacity) +
          (capacity == INT_MAX ? " particles.\n"
                               : " particles fit in its memory.\n");
  return text;
}
