// Tests of the particle total a computer can build: the int bound, the
// memory bound, and the refusal lines.
#include <climits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Memory.h"
#include "ParticleLimit.h"

namespace {

// Tests the limit in two steps: particleCapacity turns a memory size into a number of particles,
// and particleTotalProblem compares computers times particles with it. An empty string from the
// second means that the total fits; otherwise it is the line to print. The last test joins both
// with the real memory of the machine.
constexpr int64_t kGiB = int64_t(1) << 30;
constexpr int64_t kIntMax = INT_MAX;

TEST(ParticleLimit, CapacityIsBoundByMemoryAndByTheIntRange) {
  struct Case {
    int64_t memory;
    int64_t capacity;
  } cases[] = {
      {kGiB, kGiB / PARTICLE_MIN_BYTES},
      {PARTICLE_MIN_BYTES - 1, 0},
      {int64_t(1) << 60, kIntMax},
      {0, kIntMax},  // memory not known
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.memory);
    EXPECT_EQ(particleCapacity(c.memory), c.capacity);
  }
}

TEST(ParticleLimit, TotalsBeyondTheCapacityAreRefused) {
  struct Case {
    // A total equal to the capacity fits: 6 x 2 = 12 passes with 12 and fails with 11.
    int64_t computers, perComputer, capacity;
    bool fits;
  } cases[] = {
      {1, 3, kIntMax, true},
      {6, 2, 12, true},
      {6, 2, 11, false},
      // 2 x 2^30 overflows an int: the crash this check prevents.
      {2, int64_t(1) << 30, kIntMax, false},
      {1, kIntMax, kIntMax, true},
      {kIntMax, kIntMax, kIntMax, false},
      {1, 1000000, 262144, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.computers) + " x " +
                 std::to_string(c.perComputer));
    EXPECT_EQ(particleTotalProblem(c.computers, c.perComputer, c.capacity)
                  .empty(),
              c.fits);
  }
}

// 2 x 2^30 is 2147483648, one more than the int bound. The line mentions memory only in the second
// case, where the capacity lies below that bound.
TEST(ParticleLimit, RefusalSaysWhatDoesNotFit) {
  EXPECT_EQ(particleTotalProblem(2, int64_t(1) << 30, kIntMax),
            "velotrix: the group's 2 computers x 1073741824 particles are "
            "more than this computer can build: at most 2147483647 "
            "particles.\n");
  EXPECT_EQ(particleTotalProblem(1, 300000, 262144),
            "velotrix: 300000 particles are more than this computer can "
            "build: at most 262144 particles fit in its memory.\n");
}

TEST(ParticleLimit, ThisMachineHoldsTheDefaultGroupButNotAnIntOfParticles) {
  // The second check needs a known memory size: 0 would give the full int range as capacity, and
  // 2147483647 particles would then fit.
  const int64_t capacity = particleCapacity(memoryLimitBytes());
  EXPECT_TRUE(particleTotalProblem(16, 3, capacity).empty());
  EXPECT_FALSE(particleTotalProblem(1, kIntMax, capacity).empty());
}

}  // namespace
