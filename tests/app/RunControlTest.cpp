// The group's run state on a world of one computer, driven by a fake clock:
// the run state's text both ways, a pause that holds every particle where
// the pause's point of the order found it (a position ordered after it
// included), a reset that sends them to the origin idle, and a resume.
#include <string>

#include <gtest/gtest.h>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoOneShotSensor.h>

#include "Ball.h"
#include "Parameters.h"
#include "RunControl.h"
#include "SoNetwork.h"
#include "Tick.h"
#include "World.h"

namespace {

constexpr int kParticles = 4;
constexpr double kStart = 1.0e9;
constexpr double kTickLength = 0.05;
// Ticks enough for every ball to be launched (each starts with chance 1/10
// per tick) and to leave the origin.
constexpr int kTicksToFly = 200;

SbTime fakeNow(kStart);
SbTime fakeClock() { return fakeNow; }
void noop(void *, SoSensor *) {}

TEST(RunStateTextTest, ReadsOnlyTheFormsItWrites) {
  struct Case {
    const char *text;
    bool valid;
    bool paused;
    uint32_t resets;
  };
  const Case cases[] = {
      {"Run=running 0", true, false, 0},
      {"Run=paused 3", true, true, 3},
      {"Run=paused 4294967295", true, true, 4294967295u},
      {"Run=paused 4294967296", false, false, 0},  // beyond the counter
      {"Run=paused -1", false, false, 0},
      {"Run=paused 3x", false, false, 0},
      {"Run=paused", false, false, 0},
      {"Run=stopped 1", false, false, 0},
      {"Run=running  1", false, false, 0},
      {"run=running 1", false, false, 0},
      {"", false, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    RunState state;
    state.paused = true;
    state.resets = 77;
    EXPECT_EQ(parseRunStateText(c.text, state), c.valid);
    if (c.valid) {
      EXPECT_EQ(state.paused, c.paused);
      EXPECT_EQ(state.resets, c.resets);
      EXPECT_EQ(runStateText(state), c.text);
    } else {
      // A refused text changes nothing.
      EXPECT_TRUE(state.paused);
      EXPECT_EQ(state.resets, 77u);
    }
  }
}

class RunControlTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoNetwork::init();
    setTickClock(fakeClock);
    buildWorldPhase1();
    SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
    buildWorldParticles(group, 1, kParticles, 0);
    createGraphs(false);
    attachOverlay(nullptr, group);
    attachRunControl(group, false);
  }

  void SetUp() override { sensor = new SoOneShotSensor(noop, nullptr); }
  void TearDown() override {
    sensor->unschedule();
    delete sensor;
  }

  void tick() {
    fakeNow += SbTime(kTickLength);
    simulationTick(nullptr, sensor);
  }
  SbVec3f positionOf(int i) {
    return allBalls[i]->myTranslation->translation.getValue();
  }
  int atOrigin() {
    int n = 0;
    for (int i = 0; i < kParticles; ++i) n += positionOf(i) == SbVec3f(0, 0, 0);
    return n;
  }

  SoOneShotSensor *sensor = nullptr;
};

TEST_F(RunControlTest, PauseHoldsResetSendsHomeAndResumeGoesOn) {
  for (int t = 0; t < kTicksToFly && atOrigin() > 0; ++t) tick();
  ASSERT_EQ(atOrigin(), 0) << "the balls never all flew";

  // Nothing changes before the group has ordered the pause.
  ASSERT_TRUE(requestPause(true));
  EXPECT_FALSE(groupPaused());
  // A position sent before this computer saw the pause is ordered after it.
  const SbVec3f late = positionOf(0) + SbVec3f(0.5f, 0, 0);
  localBalls[0]->publishPosition(late);
  SbVec3f held[kParticles];
  for (int i = 0; i < kParticles; ++i) held[i] = positionOf(i);
  tick();
  EXPECT_TRUE(groupPaused());
  const double pausedAt = lessonTime();
  for (int t = 0; t < 5; ++t) tick();
  for (int i = 0; i < kParticles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(positionOf(i), held[i]);
  }
  EXPECT_EQ(lessonTime(), pausedAt);

  // A reset while paused: home and idle, and still paused.
  ASSERT_TRUE(requestReset());
  tick();
  EXPECT_EQ(groupResets(), 1u);
  EXPECT_TRUE(groupPaused());
  EXPECT_EQ(atOrigin(), kParticles);
  EXPECT_EQ(localParticles, 0);
  EXPECT_EQ(lessonTime(), 0.0);
  for (int t = 0; t < 5; ++t) tick();
  EXPECT_EQ(atOrigin(), kParticles);

  ASSERT_TRUE(requestPause(false));
  for (int t = 0; t < kTicksToFly && atOrigin() == kParticles; ++t) tick();
  EXPECT_FALSE(groupPaused());
  EXPECT_LT(atOrigin(), kParticles);
  EXPECT_GT(lessonTime(), 0.0);
}

}  // namespace
