// The scene and the tick of an observer: it builds the particles of every
// computer of the group in group order, simulates none of them, and its
// ticks move and publish nothing while they still read the shared labels.
// A member whose index the group's list does not hold still ends with 2.
// (A program of its own: the world scene is process-wide.)
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoOneShotSensor.h>

#include "Ball.h"
#include "LeftComputers.h"
#include "Overlay.h"
#include "Parameters.h"
#include "SoBallRoot.h"
#include "SoNetwork.h"
#include "Tick.h"
#include "World.h"

namespace {

constexpr int kComputers = 2;
constexpr int kEach = 3;
constexpr double kStart = 1.0e9;  // an absolute time of day, in seconds
constexpr double kTickLength = 0.05;

SbTime fakeNow(kStart);
SbTime fakeClock() { return fakeNow; }

void noop(void *, SoSensor *) {}

class ObserverWorldTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoNetwork::init();
    setTickClock(fakeClock);
    SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
    group->setObserver(TRUE);
    buildWorldPhase1();
    // An observer is in no list: the layer gives it no index.
    buildWorldParticles(group, kComputers, kEach, -1);
    createGraphs(false);
    attachOverlay(nullptr, group);
  }
};

TEST_F(ObserverWorldTest, BuildsEveryComputersBlockAndSimulatesNone) {
  ASSERT_EQ(allBalls.getLength(), kComputers * kEach);
  EXPECT_EQ(localBalls.getLength(), 0);
  ASSERT_EQ(ballRoot->getNumChildren(), kComputers * kEach);
  for (int k = 0; k < allBalls.getLength(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ballRoot->getChild(k), allBalls[k]->myGraph);
    float expected[3];
    blockColour(k / kEach, expected);
    EXPECT_EQ(allBalls[k]->myMaterial->diffuseColor[0],
              SbColor(expected[0], expected[1], expected[2]));
  }
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  EXPECT_EQ(group->findInDict(ballRoot), 0);
  EXPECT_EQ(group->findInDict(overlayRoot), 1);
}

TEST_F(ObserverWorldTest, TicksMoveNothingButReadTheSharedLabels) {
  SoOneShotSensor sensor(noop, nullptr);
  magneticFieldLabel->string.setValue("B=7.5");
  for (int i = 0; i < 20; ++i) {
    simulationTick(nullptr, &sensor);
    fakeNow += SbTime(kTickLength);
  }
  sensor.unschedule();
  EXPECT_EQ(magneticField, 7.5f);
  EXPECT_EQ(localParticles, 0);
  EXPECT_EQ(std::string(particlesLabel->string[0].getString()),
            "# of local Particles: 0");
  for (int k = 0; k < allBalls.getLength(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(allBalls[k]->inFlight);
    EXPECT_EQ(allBalls[k]->myTranslation->translation.getValue(),
              SbVec3f(0, 0, 0));
  }
}

// The group started with computers that have left since: the scene holds
// their blocks too (the group's computers address every block by its index
// from the start), hidden.
TEST_F(ObserverWorldTest, BlocksOfComputersThatLeftBeforeItCameAreHidden) {
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  ASSERT_EQ(group->computer.getLength(), 1);
  const uint64_t here = group->computer[0]->getId();
  // Before any start, the scene's computers are the group's now.
  EXPECT_EQ(startingComputerIds(group), std::vector<uint64_t>{here});

  constexpr uint64_t kGone = 900001;
  ASSERT_NE(here, kGone);
  const std::vector<uint64_t> start = {kGone, here};
  ASSERT_EQ(int(start.size()), kComputers);
  EXPECT_EQ(adoptStartingComputers(group, start, kEach), 1);
  SoBallRoot *root = static_cast<SoBallRoot *>(ballRoot);
  for (int k = 0; k < allBalls.getLength(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(bool(root->isHidden(k)), start[size_t(k / kEach)] == kGone);
  }
  EXPECT_EQ(localBalls.getLength(), 0);
}

using ObserverWorldDeathTest = ObserverWorldTest;

// The check is the observer's only exception: a member of no index, or of
// one beyond the group's list, ends before it picks particles by it.
TEST_F(ObserverWorldDeathTest, AMemberOutsideTheListStillEndsWithTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  for (int index : {-1, kComputers}) {
    SCOPED_TRACE(index);
    EXPECT_EXIT(
        {
          group->setObserver(FALSE);
          buildWorldParticles(group, kComputers, kEach, index);
        },
        ::testing::ExitedWithCode(2),
        "") << "a member with index " << index;
  }
}

}  // namespace
