// The numbers of one particle: the formulas against hand-worked values, the
// orbit frequency across the angle's wrap and in both directions, and a
// tracker that takes a speed from the simulation or from positions.
#include <cmath>

#include <gtest/gtest.h>

#include "Readouts.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kTolerance = 1e-5f;

TEST(ReadoutsTest, FormulasGiveTheHandWorkedValues) {
  EXPECT_FLOAT_EQ(lesson::orbitRadius(SbVec3f(3, 9, 4)), 5.0f);  // y is the axis
  EXPECT_FLOAT_EQ(lesson::kineticEnergy(2.0f), float(0.5 * 1.673f * 4.0));
  // B = 5: q B / (2 pi m) with the simulation's proton.
  const float cyclotron = float(1.602f * 5.0 / (2 * kPi * 1.673f));
  EXPECT_NEAR(lesson::cyclotronFrequency(5.0f), cyclotron, kTolerance);
  EXPECT_NEAR(lesson::gapFieldFrequency(5.0f, 1.1f), 1.1f * cyclotron, kTolerance);
  EXPECT_LT(lesson::cyclotronFrequency(-5.0f), 0.0f);
}

TEST(ReadoutsTest, TurnFrequencyTakesTheShorterWayRoundAsBTurns) {
  struct Case {
    const char *what;
    float fromDegrees, toDegrees;  // direction of motion, atan2(z, x)
    double seconds;
    float turnsPerSecond;
  };
  const Case cases[] = {
      // Seen from above a positive B turns clockwise: a falling angle.
      {"a quarter turn in a second as B > 0 turns", 90, 0, 1.0, 0.25f},
      {"the other way round", 0, 90, 1.0, -0.25f},
      {"across the wrap at 180 degrees", -170, 170, 0.5, float(20.0 / 360.0 / 0.5)},
      {"no time", 0, 90, 0.0, 0.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const double a = c.fromDegrees * kPi / 180, b = c.toDegrees * kPi / 180;
    const SbVec3f from(float(2 * std::cos(a)), 0, float(2 * std::sin(a)));
    const SbVec3f to(float(2 * std::cos(b)), 0, float(2 * std::sin(b)));
    EXPECT_NEAR(lesson::turnFrequency(from, to, c.seconds), c.turnsPerSecond, 1e-4f);
  }
  // Straight along the axis there is no direction to turn.
  EXPECT_EQ(lesson::turnFrequency(SbVec3f(0, 1, 0), SbVec3f(1, 0, 0), 1.0), 0.0f);
}

TEST(ReadoutsTest, AParticleOnACircleOffTheAxisTurnsAtItsOwnRate) {
  // A circle of radius 2 about (3, 0, 0), a quarter turn a second: the
  // positions give 0.25 whatever the axis.
  lesson::ReadoutTracker tracker;
  tracker.follow(0);
  lesson::Readout readout;
  const double omega = -2 * kPi * 0.25;  // clockwise from above
  for (int k = 0; k <= 8; ++k) {
    const double t = 0.1 * k;
    const SbVec3f p(float(3 + 2 * std::cos(omega * t)), 0, float(2 * std::sin(omega * t)));
    tracker.sample(t, p, nullptr, 5, 1, readout);
  }
  EXPECT_NEAR(readout.orbitFrequency, 0.25f, 1e-3f);
  EXPECT_NEAR(readout.speed, float(2 * kPi * 2 * 0.25), 0.01f);
}

TEST(ReadoutsTest, TrackerTakesTheSpeedFromPositionsOrFromTheSimulation) {
  lesson::ReadoutTracker tracker;
  lesson::Readout readout;
  // Nobody followed: nothing.
  EXPECT_FALSE(tracker.sample(0.0, SbVec3f(1, 0, 0), nullptr, 5, 1, readout));

  tracker.follow(7);
  EXPECT_FALSE(tracker.sample(1.0, SbVec3f(1, 0, 0), nullptr, 5, 1, readout))
      << "one position tells no speed";
  ASSERT_TRUE(tracker.sample(1.5, SbVec3f(1, 0, 2), nullptr, 5, 1, readout));
  EXPECT_FLOAT_EQ(readout.speed, 4.0f);  // 2 units in half a second
  EXPECT_FLOAT_EQ(readout.kineticEnergy, lesson::kineticEnergy(4.0f));
  EXPECT_FLOAT_EQ(readout.radius, std::sqrt(5.0f));
  EXPECT_EQ(readout.time, 1.5);

  // No new position this tick: the last speed holds, the time is the new one.
  ASSERT_TRUE(tracker.sample(1.6, SbVec3f(1, 0, 2), nullptr, 5, 1, readout));
  EXPECT_FLOAT_EQ(readout.speed, 4.0f);

  // Its own particle: the simulation's velocity.
  const float velocity[3] = {0, 3, 4};
  ASSERT_TRUE(tracker.sample(1.7, SbVec3f(1, 0, 2), velocity, 5, 1, readout));
  EXPECT_FLOAT_EQ(readout.speed, 5.0f);
}

}  // namespace
