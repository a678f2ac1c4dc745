// Tests of the particle motion on a group of one: substeps, the gap impulse,
// extraction, the leaving tests, the reset and the launcher. Positions reach
// the field only through the group's process(), as on a real run.
#include <cmath>
#include <cstdlib>
#include <vector>

#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoLineSet.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include "BallTestSupport.h"

namespace {

const SbVec3f origin(0.0f, 0.0f, 0.0f);
const SbTime firstTick(0.0);
// The impulse per volt of gap field, as the motion stores it.
const float impulseFactor = 0.95756125f;
// charge / mass with both constants rounded to float, as the magnetic term
// uses them.
const double chargeToMass = 1.602f / static_cast<double>(1.673f);

float kickFor(float gapField) { return static_cast<float>(impulseFactor * static_cast<double>(gapField)); }

}  // namespace

class MotionTest : public BallFixture {
protected:
  // A ball of this computer in flight at position, as the launcher leaves
  // it but with a chosen state.
  Ball *flyingBall(const SbVec3f &position, const SbVec3f &v, float gapSide = 1.0f,
                   float inField = 1.0f) {
    Ball *ball = makeActiveBall();
    localBalls.append(ball);
    ball->myTranslation->translation.setValue(position);
    for (int axis = 0; axis < 3; axis++) ball->velocity[axis] = v[axis];
    ball->gapSide = gapSide;
    ball->inField = inField;
    ball->inFlight = true;
    localParticles++;
    return ball;
  }

  // The position the group applied for the ball.
  SbVec3f applied(Ball *ball) {
    EXPECT_EQ(process(), SoDistributionGroup::RUNNING);
    return ball->myTranslation->translation.getValue();
  }

  static SbVec3f velocityOf(const Ball *ball) {
    return SbVec3f(ball->velocity[0], ball->velocity[1], ball->velocity[2]);
  }

  static void expectIdleAtOriginWithOnePoint(Ball *ball) {
    EXPECT_FALSE(ball->inFlight);
    EXPECT_EQ(ball->gapSide, 1.0f);
    EXPECT_EQ(ball->inField, 1.0f);
    EXPECT_EQ(ball->numPoints, 1);
    ASSERT_EQ(ball->myCoordinates->point.getNum(), 1);
    EXPECT_EQ(ball->myCoordinates->point[0], origin);
    EXPECT_EQ(ball->myLineSet->numVertices[0], 1);
  }
};

TEST_F(MotionTest, FirstTickKicksABallAtTheOriginWithoutMovingIt) {
  const float gapField = 1.5f;
  const SbVec3f v(0.1f, -0.04f, 0.08f);
  Ball *ball = flyingBall(origin, v);

  ball->step(firstTick, gapField);

  EXPECT_EQ(ball->gapSide, -1.0f);
  EXPECT_EQ(ball->velocity[0], static_cast<float>(v[0] + static_cast<double>(kickFor(gapField))));
  EXPECT_EQ(ball->velocity[1], v[1]);
  EXPECT_EQ(ball->velocity[2], v[2]);
  EXPECT_EQ(applied(ball), origin);
  EXPECT_TRUE(ball->inFlight);
  EXPECT_EQ(ball->numPoints, 2) << "the origin it started from was appended";
}

// Each magnetic substep multiplies |v|^2 in the x-z plane by exactly
// 1 + (wt/n)^2, so the velocity after a step tells how many substeps ran.
// With wt = 10 neighbouring counts differ far beyond float rounding.
TEST_F(MotionTest, SubstepCountIs2000PerSimulatedSecondClampedTo50And500) {
  struct Case {
    float t;
    float speed;
    int substeps;
  };
  const Case cases[] = {
      {0.01f, 1.0f, 50},    // 20 wanted
      {0.024f, 1.0f, 50},   // just under 0.025
      {0.2f, 0.2f, 80},     // the default speed
      {0.1f, 0.5f, 100},
      {0.07555f, 1.0f, 151},  // 151.1 truncated
      {0.25f, 1.0f, 500},
      {0.5f, 1.0f, 500},    // 1000 wanted
      {2.0f, 0.2f, 500},
  };
  const double turn = 10.0;  // w t, radians per step
  const SbVec3f v(0.1f, 0.0f, 0.05f);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "t " << c.t << " speed " << c.speed);
    speed = c.speed;
    magneticField = static_cast<float>(turn / (c.t * chargeToMass));
    Ball *ball = flyingBall(origin, v);

    ball->step(SbTime(c.t), 0.0f);

    const double before = double(v[0]) * v[0] + double(v[2]) * v[2];
    const double after = double(ball->velocity[0]) * ball->velocity[0] +
                         double(ball->velocity[2]) * ball->velocity[2];
    const double theta = magneticField * chargeToMass * c.t / c.substeps;
    const double expected = std::pow(1.0 + theta * theta, c.substeps);
    EXPECT_NEAR(after / before, expected, expected * 1e-4);
    EXPECT_TRUE(ball->inFlight);
  }
}

// gapSide records the side last seen: a ball is kicked when it is found on
// the other side, and a ball on the plane itself counts every step. With
// speed 0 nothing moves, so the cases repeat exactly.
TEST_F(MotionTest, GapCrossingIsJudgedAgainstTheSideLastSeen) {
  struct Case {
    float x;
    float gapSide;
    int kicksInTwoSteps;
    float gapSideAfterFirst;
  };
  const Case cases[] = {
      {1.0f, -1.0f, 1, 1.0f},  // first step after crossing elsewhere, then agrees
      {1.0f, 1.0f, 0, 1.0f},
      {-1.0f, 1.0f, 1, -1.0f},
      {-1.0f, -1.0f, 0, -1.0f},
      {0.0f, 1.0f, 2, -1.0f},  // on the plane: every step, never moving
      {0.0f, -1.0f, 2, 1.0f},
  };
  const float gapField = 1.0f;
  speed = 0.0f;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " gapSide " << c.gapSide);
    const SbVec3f start(c.x, 0.0f, 0.0f);
    Ball *ball = flyingBall(start, origin, c.gapSide);

    ball->step(firstTick, gapField);
    EXPECT_EQ(ball->gapSide, c.gapSideAfterFirst);
    ball->step(firstTick, gapField);

    float expectedVx = 0.0f;
    for (int k = 0; k < c.kicksInTwoSteps; k++) expectedVx += kickFor(gapField);
    EXPECT_EQ(ball->velocity[0], expectedVx);
    EXPECT_EQ(applied(ball), start);
    EXPECT_TRUE(ball->inFlight);
  }
}

TEST_F(MotionTest, CrossingTwiceInOneStepKicksOnce) {
  // Moving towards -x it crosses after some 20 substeps; the kick throws it
  // back over the plane within the same step.
  magneticField = 0.0f;
  speed = 1.0f;
  const float gapField = 2.0f;
  const SbVec3f v(-1.0f, 0.0f, 0.0f);
  Ball *ball = flyingBall(SbVec3f(0.01f, 0.0f, 0.0f), v, 1.0f);

  ball->step(SbTime(0.1), gapField);

  EXPECT_EQ(ball->gapSide, -1.0f);
  EXPECT_EQ(ball->velocity[0], static_cast<float>(v[0] + static_cast<double>(kickFor(gapField))));
  EXPECT_GT(applied(ball)[0], 0.0f) << "it did come back across the plane";
}

// One step worked through by hand: kicked at the first substep, then 119
// magnetic substeps, every formula in double and stored as float, with the
// charge and mass rounded to float first. Evaluating in float alone, or
// with either constant in double, changes the last bits.
TEST_F(MotionTest, OneStepMatchesTheHandComputedReference) {
  magneticField = 5.0f;
  speed = 0.2f;
  Ball *ball =
      flyingBall(SbVec3f(0.7f, 0.83f, 1.06f), SbVec3f(-0.136f, 0.059f, -0.144f), -1.0f);

  ball->step(SbTime(0.3), 1.5f);

  const SbVec3f position = applied(ball);
  EXPECT_EQ(position[0], 0x1.e40a42p-1f);
  EXPECT_EQ(position[1], 0x1.b20612p-1f);
  EXPECT_EQ(position[2], 0x1.976a90p-1f);
  EXPECT_EQ(ball->velocity[0], 0x1.9272eep-5f);
  EXPECT_EQ(ball->velocity[1], 0x1.e353f8p-5f);
  EXPECT_EQ(ball->velocity[2], -0x1.511106p+0f);
  EXPECT_EQ(ball->gapSide, 1.0f);
  EXPECT_EQ(ball->inField, 1.0f);
}

// Extraction needs a crossing in this step and z beyond -6. The substep that
// extracts already flies free, so its kick is lost.
TEST_F(MotionTest, ExtractionNeedsACrossingBeyondTheExtractionDepth) {
  struct Case {
    const char *name;
    SbVec3f start;
    SbVec3f v;
    bool extracted;
  };
  const Case cases[] = {
      {"crosses at z -6.5", SbVec3f(0.05f, 0.0f, -6.5f), SbVec3f(-1.0f, 0.0f, 0.0f), true},
      {"crosses at z -5.5", SbVec3f(0.05f, 0.0f, -5.5f), SbVec3f(-1.0f, 0.0f, 0.0f), false},
      {"no crossing at z -6.5", SbVec3f(0.5f, 0.0f, -6.5f), SbVec3f(0.1f, 0.0f, 0.0f), false},
  };
  magneticField = 0.0f;
  speed = 1.0f;
  const float gapField = 1.0f;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Ball *ball = flyingBall(c.start, c.v);

    ball->step(SbTime(0.1), gapField);

    EXPECT_EQ(ball->inField, c.extracted ? 0.0f : 1.0f);
    EXPECT_TRUE(ball->inFlight) << "r >= 6 on the x <= 0 side spares an extracted ball";
    const bool crossed = c.start[0] + 0.1f * c.v[0] < 0.0f;
    const float kicked = static_cast<float>(c.v[0] + static_cast<double>(kickFor(gapField)));
    EXPECT_EQ(ball->velocity[0], crossed && !c.extracted ? kicked : c.v[0]);
  }
}

TEST_F(MotionTest, AnExtractedBallFliesStraightWhateverTheFields) {
  magneticField = 5.0f;
  speed = 1.0f;
  const SbVec3f start(-3.0f, 0.0f, -6.5f);
  const SbVec3f v(-2.0f, 0.1f, 0.3f);
  Ball *ball = flyingBall(start, v, 1.0f, 0.0f);  // on the far side: crosses

  ball->step(SbTime(0.2), 3.0f);

  EXPECT_EQ(velocityOf(ball), v);
  EXPECT_EQ(ball->inField, 0.0f);
  const SbVec3f position = applied(ball);
  for (int axis = 0; axis < 3; axis++) {
    SCOPED_TRACE(axis);
    EXPECT_NEAR(position[axis], start[axis] + 0.2f * v[axis], 2e-4);
  }
}

// Every leaving test, at rest (speed 0) so that each case is judged at the
// given position. A ball that leaves is reset once, publishes the origin
// and keeps one trajectory point; gapSide 1 also shows that the loop ended
// at the reset (one more substep at the origin would flip it).
TEST_F(MotionTest, LeavingTestsResetExactlyTheBallsOutsideTheMachine) {
  const float justAbove = std::nextafter(1.5f, 2.0f);
  struct Case {
    const char *name;
    SbVec3f start;
    float inField;
    bool leaves;
  };
  const Case cases[] = {
      {"inside the x > 0 electrode", SbVec3f(6.99f, 0.0f, 0.0f), 1.0f, false},
      {"at r 7 on the x > 0 side", SbVec3f(7.0f, 0.0f, 0.0f), 1.0f, true},
      {"r 6.5 on the x > 0 side", SbVec3f(0.001f, 0.0f, 6.5f), 1.0f, false},
      {"inside the x <= 0 electrode", SbVec3f(-5.99f, 0.0f, 0.0f), 1.0f, false},
      {"at r 6 on the x <= 0 side", SbVec3f(-6.0f, 0.0f, 0.0f), 1.0f, true},
      {"r 6 on the gap plane counts as x <= 0", SbVec3f(0.0f, 0.0f, 6.0f), 1.0f, true},
      {"beyond the beam exit", SbVec3f(-15.5f, 0.0f, 0.0f), 1.0f, true},
      {"y exactly 1.5", SbVec3f(1.0f, 1.5f, 0.0f), 1.0f, false},
      {"y exactly -1.5", SbVec3f(1.0f, -1.5f, 0.0f), 1.0f, false},
      {"y just above 1.5", SbVec3f(1.0f, justAbove, 0.0f), 1.0f, true},
      {"y just below -1.5", SbVec3f(1.0f, -justAbove, 0.0f), 1.0f, true},
      {"extracted at r 6.5 on the x <= 0 side", SbVec3f(-6.5f, 0.0f, -6.0f), 0.0f, false},
      {"extracted at x -15 exactly", SbVec3f(-15.0f, 0.0f, -6.0f), 0.0f, false},
      {"extracted beyond the beam exit", SbVec3f(-15.01f, 0.0f, -6.0f), 0.0f, true},
      {"extracted at r 7 on the x > 0 side", SbVec3f(7.0f, 0.0f, 0.0f), 0.0f, true},
      {"extracted above the electrodes", SbVec3f(-8.0f, 1.51f, 0.0f), 0.0f, true},
  };
  speed = 0.0f;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    localParticles = 0;
    const float side = c.start[0] > 0.0f ? 1.0f : -1.0f;  // no crossing
    Ball *ball = flyingBall(c.start, SbVec3f(0.01f, 0.0f, 0.01f), side, c.inField);

    ball->step(firstTick, 0.0f);

    if (c.leaves) {
      expectIdleAtOriginWithOnePoint(ball);
      EXPECT_EQ(localParticles, 0);
      EXPECT_EQ(applied(ball), origin);
    } else {
      EXPECT_TRUE(ball->inFlight);
      EXPECT_EQ(localParticles, 1);
      EXPECT_EQ(applied(ball), c.start);
    }
  }
}

TEST_F(MotionTest, ResetClearsTheTrajectoryAndDrawsANewVelocity) {
  trajectoryChild = 0;
  magneticField = 0.0f;
  speed = 1.0f;
  // Straight along +x at 10 units per second: three steps of 0.2 s stay
  // inside, the fourth reaches r 7 within the loop.
  Ball *ball = flyingBall(SbVec3f(0.5f, 0.0f, 0.0f), SbVec3f(10.0f, 0.0f, 0.0f));
  for (int i = 0; i < 3; i++) {
    ball->step(SbTime(0.2), 0.0f);
    applied(ball);
  }
  ASSERT_TRUE(ball->inFlight);
  ASSERT_EQ(ball->numPoints, 4);
  EXPECT_EQ(ball->myLineSet->numVertices[0], 4);

  const unsigned seed = 99;
  std::srand(seed);
  float expected[3];
  for (float &component : expected) component = (std::rand() % 100 - 50) / 250.0;
  std::srand(seed);
  ball->step(SbTime(0.2), 0.0f);

  expectIdleAtOriginWithOnePoint(ball);
  EXPECT_EQ(localParticles, 0);
  EXPECT_EQ(velocityOf(ball), SbVec3f(expected[0], expected[1], expected[2]));
  EXPECT_EQ(applied(ball), origin);
  EXPECT_EQ(ball->myTrajectorySwitch->whichChild.getValue(), 0) << "the switch stays as stepped";
}

TEST_F(MotionTest, EachStepAppendsItsStartingPointAndFollowsTrajectoryChild) {
  magneticField = 0.0f;
  speed = 1.0f;
  const SbVec3f start(0.5f, 0.0f, 0.0f);
  Ball *ball = flyingBall(start, SbVec3f(1.0f, 0.0f, 0.0f));
  std::vector<SbVec3f> starts;
  for (int child : {0, -1, 0}) {
    trajectoryChild = child;
    starts.push_back(ball->getPosition());
    ball->step(SbTime(0.1), 0.0f);
    EXPECT_EQ(ball->myTrajectorySwitch->whichChild.getValue(), child);
    applied(ball);
  }
  ASSERT_EQ(ball->myCoordinates->point.getNum(), 4);
  EXPECT_EQ(ball->numPoints, 4);
  EXPECT_EQ(ball->myLineSet->numVertices[0], 4);
  EXPECT_EQ(ball->myCoordinates->point[0], origin) << "the point from construction";
  for (int i = 0; i < 3; i++) EXPECT_EQ(ball->myCoordinates->point[i + 1], starts[i]);
  EXPECT_EQ(starts[0], start);
  EXPECT_GT(starts[2][0], starts[1][0]);
}

// A step continues from this computer's own last write even when the group
// has not applied it yet.
// The step tells the scene of a new trajectory point once; the bounding
// boxes cached above the line must still follow it.
TEST_F(MotionTest, CachedBoundsFollowTheTrajectory) {
  trajectoryChild = 0;
  Ball *ball = flyingBall(SbVec3f(3.0f, 0.5f, 0.0f), SbVec3f(0.0f, 0.0f, 0.0f));
  ball->myTrajectorySwitch->whichChild = 0;
  SoGetBoundingBoxAction bounds(SbViewportRegion(100, 100));
  bounds.apply(ball->myTrajectorySwitch);  // caches the origin alone
  EXPECT_EQ(bounds.getBoundingBox().getMax()[0], 0.0f);

  ball->step(SbTime(0.01), 0.0f);

  bounds.apply(ball->myTrajectorySwitch);
  EXPECT_EQ(bounds.getBoundingBox().getMax(), SbVec3f(3.0f, 0.5f, 0.0f));
  EXPECT_EQ(ball->myLineSet->numVertices[0], 2);
}

// Only a tick, which holds back ballRoot's notification and touches it
// afterwards, may append points without telling the scene; anyone else who
// steps a ball must still be heard above it.
TEST_F(MotionTest, AStepOutsideATickTellsTheSceneOfItsPoint) {
  trajectoryChild = 0;  // a hidden trajectory is not heard above its switch
  Ball *ball = flyingBall(SbVec3f(1.0f, 0.0f, 0.0f), SbVec3f(0.1f, 0.0f, 0.0f));
  int notifications = 0;
  SoNodeSensor watcher(
      [](void *data, SoSensor *) { ++*static_cast<int *>(data); }, &notifications);
  watcher.setPriority(0);
  ball->step(SbTime(0.1), 0.0f);  // the switch follows trajectoryChild
  watcher.attach(ballRoot);
  ball->step(SbTime(0.1), 0.0f);
  EXPECT_GE(notifications, 1);
  watcher.detach();
}

TEST_F(MotionTest, StepsContinueFromTheirOwnUnappliedWrite) {
  const SbVec3f start(1.0f, 0.2f, -0.5f);
  const SbVec3f v(0.1f, 0.02f, 0.05f);
  Ball *unprocessed = flyingBall(start, v);
  Ball *processed = flyingBall(start, v);

  unprocessed->step(SbTime(0.1), 0.5f);
  EXPECT_EQ(unprocessed->myTranslation->translation.getValue(), start)
      << "the field changes only when the group processes";
  EXPECT_NE(unprocessed->getPosition(), start);
  unprocessed->step(SbTime(0.1), 0.5f);

  processed->step(SbTime(0.1), 0.5f);
  applied(processed);
  processed->step(SbTime(0.1), 0.5f);

  EXPECT_EQ(applied(unprocessed), applied(processed));
}

TEST_F(MotionTest, LaunchDrawsOnlyForIdleBallsAndCountsTheStarts) {
  const bool initiallyFlying[] = {false, true, false, false, true};
  const int balls = 5;
  int launchesSeen = 0;
  for (unsigned seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    TearDown();
    SetUp();
    for (int i = 0; i < balls; i++) {
      Ball *ball = makeActiveBall();
      localBalls.append(ball);
      ball->inFlight = initiallyFlying[i];
    }
    localParticles = 2;

    std::srand(seed);
    std::vector<int> draws;
    for (int i = 0; i < 4; i++) draws.push_back(std::rand());
    std::srand(seed);

    launchIdleBalls();

    int next = 0;
    int expectedCount = 2;
    for (int i = 0; i < balls; i++) {
      if (initiallyFlying[i]) {
        EXPECT_TRUE(localBalls[i]->inFlight);
        continue;
      }
      const bool starts = draws[next++] % 10 == 0;
      EXPECT_EQ(localBalls[i]->inFlight, starts) << "ball " << i;
      if (starts) {
        expectedCount++;
        launchesSeen++;
      }
    }
    EXPECT_EQ(localParticles, expectedCount);
    EXPECT_EQ(std::rand(), draws[3]) << "exactly one draw per idle ball";
  }
  EXPECT_GT(launchesSeen, 0) << "the seeds exercised no launch at all";
}
