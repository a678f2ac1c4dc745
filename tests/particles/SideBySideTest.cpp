// The side-by-side stepping (stepBalls) against Ball::step: two identical
// sets of thousands of random balls, one stepped ball by ball, the other
// side by side, over many ticks of random length, field and parameters;
// every bit of every position, velocity, crossing state, trajectory point
// and published position must agree, and rand() must be drawn alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoLineSet.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>

#include "BallTestSupport.h"
#include "Motion.h"

namespace {

uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Compares two floats bit by bit (so NaNs and signed zeros count too).
#define EXPECT_SAME_BITS(a, b, what) \
  EXPECT_EQ(bitsOf(a), bitsOf(b)) << what << ": " << (a) << " vs " << (b)

}  // namespace

// Every instruction set the stepping is compiled for that this machine runs,
// each forced in turn, so a machine with wider vectors still checks the
// narrower code that other machines choose.
std::vector<int64_t> runnableTargets() {
  std::vector<int64_t> targets;
  const int64_t supported = hwy::SupportedTargets();
  for (int64_t bits = HWY_TARGETS & supported; bits != 0; bits &= bits - 1)
    targets.push_back(bits & -bits);
  return targets;
}

class SideBySideTest : public BallFixture {
protected:
  void TearDown() override {
    hwy::SetSupportedTargetsForTest(0);
    BallFixture::TearDown();
  }

  // Puts both balls into the same random state, chosen to reach every path
  // of the motion: near and on the gap plane, near the outer radii and the
  // extraction depth, extracted ones, fast and slow ones.
  void randomState(std::mt19937 &random, Ball *a, Ball *b) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> kind(0, 9);
    SbVec3f p(unit(random) * 7.5f, unit(random) * 1.4f, unit(random) * 7.5f);
    const int k = kind(random);
    if (k == 0) p[0] = 0.0f;                   // on the gap plane
    if (k == 1) p[0] = -0.0f;
    if (k == 2) p.setValue(0.0f, 0.0f, 0.0f);  // a launched ball
    if (k == 3) p[2] = -6.0f - unit(random) * 0.01f;  // at the extraction depth
    const float speedScale = k == 4 ? 0.01f : 4.0f;
    float v[3] = {unit(random) * speedScale, unit(random) * 0.3f,
                  unit(random) * speedScale};
    // A velocity of -0 along y turns into +0 at the first substep in the
    // field and stays -0 in free flight; the vector form takes both values
    // once instead of every substep.
    if (k == 6) {
      v[1] = -0.0f;
      p[1] = -0.0f;
    }
    const float gapSide = unit(random) < 0 ? -1.0f : 1.0f;
    // Extracted, or (with -0 along y) half the time so.
    const float inField = k == 5 || (k == 6 && unit(random) < 0.0f) ? 0.0f : 1.0f;
    const bool inFlight = kind(random) != 0;
    for (Ball *ball : {a, b}) {
      ball->myTranslation->translation.setValue(p);
      for (int axis = 0; axis < 3; ++axis) ball->velocity[axis] = v[axis];
      ball->gapSide = gapSide;
      ball->inField = inField;
      ball->inFlight = inFlight;
    }
  }

  void expectSame(Ball *a, Ball *b, int tick, int index) {
    SCOPED_TRACE(testing::Message() << "tick " << tick << " ball " << index);
    ASSERT_EQ(a->inFlight, b->inFlight);
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_SAME_BITS(a->velocity[axis], b->velocity[axis], "velocity " << axis);
      EXPECT_SAME_BITS(a->myTranslation->translation.getValue()[axis],
                       b->myTranslation->translation.getValue()[axis],
                       "position " << axis);
    }
    EXPECT_SAME_BITS(a->gapSide, b->gapSide, "gapSide");
    EXPECT_SAME_BITS(a->inField, b->inField, "inField");
    ASSERT_EQ(a->numPoints, b->numPoints);
    ASSERT_EQ(a->myCoordinates->point.getNum(), b->myCoordinates->point.getNum());
    for (int i = 0; i < a->myCoordinates->point.getNum(); ++i)
      for (int axis = 0; axis < 3; ++axis)
        EXPECT_SAME_BITS(a->myCoordinates->point[i][axis],
                         b->myCoordinates->point[i][axis], "trajectory point " << i);
    EXPECT_EQ(a->myLineSet->numVertices[0], b->myLineSet->numVertices[0]);
    EXPECT_EQ(a->myTrajectorySwitch->whichChild.getValue(),
              b->myTrajectorySwitch->whichChild.getValue());
  }
};

class SideBySideTargetTest : public SideBySideTest,
                             public testing::WithParamInterface<int64_t> {};

TEST_P(SideBySideTargetTest, ThousandsOfRandomBallsMatchBallStepToTheBit) {
  hwy::SetSupportedTargetsForTest(GetParam());
  // Not a multiple of any vector width, so the padding is exercised too.
  const int ballCount = 2003;
  const int ticks = 40;
  std::mt19937 random(20261215);
  SbList<Ball *> byStep, sideBySide;
  for (int i = 0; i < ballCount; ++i) {
    Ball *a = makeActiveBall();
    Ball *b = makeActiveBall();
    randomState(random, a, b);
    byStep.append(a);
    sideBySide.append(b);
  }
  ASSERT_EQ(process(), SoDistributionGroup::RUNNING);

  std::uniform_real_distribution<double> tickLength(0.0, 0.3);
  std::uniform_real_distribution<float> field(-3.0f, 3.0f);
  std::uniform_int_distribution<int> rare(0, 9);
  speed = 1.0f;
  // How often the paths worth comparing were taken.
  int left = 0, extracted = 0, crossed = 0;
  for (int tick = 0; tick < ticks; ++tick) {
    // Zero-length ticks, the clamps at 50 and 500 substeps and everything
    // between.
    const int shape = rare(random);
    const SbTime dt(shape == 0 ? 0.0 : shape == 1 ? 0.5 : tickLength(random));
    const float gapField = field(random);
    magneticField = shape == 2 ? 0.0f : field(random) * 3.0f;
    trajectoryChild = (tick / 7) % 2 == 0 ? -1 : 0;
    const unsigned seed = unsigned(random());

    std::vector<bool> wasInFlight;
    std::vector<float> inFieldBefore, gapSideBefore;
    for (int i = 0; i < ballCount; ++i) {
      wasInFlight.push_back(byStep[i]->inFlight);
      inFieldBefore.push_back(byStep[i]->inField);
      gapSideBefore.push_back(byStep[i]->gapSide);
    }

    std::srand(seed);
    localBalls = byStep;
    const int countBefore = localParticles;
    launchIdleBalls();
    for (int i = 0; i < ballCount; ++i)
      if (byStep[i]->inFlight) byStep[i]->step(dt, gapField);
    const int afterStep = localParticles;
    const int drawAfterStep = std::rand();

    std::srand(seed);
    localBalls = sideBySide;
    localParticles = countBefore;
    launchIdleBalls();
    stepBalls(sideBySide, dt, gapField);
    EXPECT_EQ(localParticles, afterStep);
    EXPECT_EQ(std::rand(), drawAfterStep) << "rand() was drawn differently";

    ASSERT_EQ(process(), SoDistributionGroup::RUNNING);
    for (int i = 0; i < ballCount; ++i) {
      expectSame(byStep[i], sideBySide[i], tick, i);
      if (HasFailure()) return;
      if (wasInFlight[i] && !byStep[i]->inFlight) ++left;
      if (byStep[i]->inFlight && inFieldBefore[i] == 1.0f && byStep[i]->inField == 0.0f)
        ++extracted;
      if (byStep[i]->inFlight && gapSideBefore[i] != byStep[i]->gapSide) ++crossed;
    }
  }
  EXPECT_GT(left, ballCount / 2) << "too few balls left the machine to compare resets";
  EXPECT_GT(extracted, 10) << "too few extractions to compare";
  EXPECT_GT(crossed, ballCount) << "too few crossings to compare";
}

INSTANTIATE_TEST_SUITE_P(EveryInstructionSet, SideBySideTargetTest,
                         testing::ValuesIn(runnableTargets()),
                         [](const testing::TestParamInfo<int64_t> &info) {
                           return std::string(hwy::TargetName(info.param));
                         });

TEST_F(SideBySideTest, StepsOnlyBallsInFlightAndPublishesOnePositionEach) {
  Ball *idle = makeActiveBall();
  Ball *flying = makeActiveBall();
  flying->inFlight = true;
  flying->myTranslation->translation.setValue(1.0f, 0.0f, 0.5f);
  localParticles = 1;
  SbList<Ball *> balls;
  balls.append(idle);
  balls.append(flying);

  stepBalls(balls, SbTime(0.05), 0.0f);

  EXPECT_EQ(idle->numPoints, 1) << "an idle ball gains no trajectory point";
  EXPECT_EQ(flying->numPoints, 2);
  const SbVec3f published = flying->getPosition();
  ASSERT_EQ(process(), SoDistributionGroup::RUNNING);
  EXPECT_EQ(flying->myTranslation->translation.getValue(), published);
  EXPECT_NE(published, SbVec3f(1.0f, 0.0f, 0.5f));
  EXPECT_EQ(idle->myTranslation->translation.getValue(), SbVec3f(0, 0, 0));
}
