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
#include <Inventor/nodes/SoInfo.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoOneShotSensor.h>

#include "Ball.h"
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
    registerStartRecord(group);
  }
};

TEST(StartRecord, TextsThatAreNoRecordAreRefused) {
  struct Case {
    const char *text;
    bool accepted;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"3 11 12 13", true, {11, 12, 13}},
      {"1 18446744073709551615", true, {18446744073709551615ull}},
      {"", false, {}},
      {"0", false, {}},
      {"-1 5", false, {}},
      // The count and the list must agree: a cut record is no record.
      {"3 11 12", false, {}},
      {"2 11 12 13", false, {}},
      {"2 11 twelve", false, {}},
      {"two 11 12", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint64_t> ids;
    EXPECT_EQ(parseStartRecord(c.text, ids), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(ids, c.ids);
    }
  }
  std::vector<uint64_t> ids;
  EXPECT_FALSE(parseStartRecord(nullptr, ids));
}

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

// The group started with computers that have left since: the scene gets
// their blocks back (hidden), so that every index under ballRoot is the one
// the group's computers address.
TEST_F(ObserverWorldTest, ComputersThatLeftBeforeItCameGetTheirBlocksHidden) {
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  std::vector<uint64_t> now;
  for (int i = 0; i < group->computer.getLength(); ++i)
    now.push_back(group->computer[i]->getId());
  constexpr uint64_t kGoneFirst = 900001, kGoneLast = 900002;
  std::vector<uint64_t> start = {kGoneFirst};
  start.insert(start.end(), now.begin(), now.end());
  start.push_back(kGoneLast);
  const int startBlocks = int(start.size());
  ASSERT_GT(startBlocks, kComputers);

  std::string text = std::to_string(start.size());
  for (uint64_t id : start) text += " " + std::to_string(id);
  const int64_t kNoLimit = INT32_MAX;

  // A record that leaves out a computer of the group is not this group's.
  if (!now.empty()) {
    std::string foreign = std::to_string(start.size() - 1);
    for (size_t i = 0; i + 1 < start.size(); ++i)
      if (start[i] != now.back()) foreign += " " + std::to_string(start[i]);
    foreign += " 900003";
    startRecord->string.setValue(foreign.c_str());
    EXPECT_EQ(adoptStartRecord(group, kEach, kNoLimit), 0);
    EXPECT_EQ(allBalls.getLength(), kComputers * kEach);
  }
  // A group too large for this computer changes nothing either.
  startRecord->string.setValue(text.c_str());
  EXPECT_EQ(adoptStartRecord(group, kEach, kComputers * kEach), 0);
  EXPECT_EQ(allBalls.getLength(), kComputers * kEach);

  EXPECT_EQ(adoptStartRecord(group, kEach, kNoLimit), startBlocks - int(now.size()));
  ASSERT_EQ(allBalls.getLength(), startBlocks * kEach);
  ASSERT_EQ(ballRoot->getNumChildren(), startBlocks * kEach);
  SoBallRoot *root = static_cast<SoBallRoot *>(ballRoot);
  for (int k = 0; k < allBalls.getLength(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ballRoot->getChild(k), allBalls[k]->myGraph);
    float expected[3];
    blockColour(k / kEach, expected);
    EXPECT_EQ(allBalls[k]->myMaterial->diffuseColor[0],
              SbColor(expected[0], expected[1], expected[2]));
    const uint64_t owner = start[size_t(k / kEach)];
    const bool gone = owner == kGoneFirst || owner == kGoneLast;
    EXPECT_EQ(bool(root->isHidden(k)), gone);
  }
  EXPECT_EQ(localBalls.getLength(), 0);
  // Nothing more to do the second time.
  EXPECT_EQ(adoptStartRecord(group, kEach, kNoLimit), 0);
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
