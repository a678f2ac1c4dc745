// The tick while the network layer says this computer is behind with
// sending: every particle in flight still moves every tick, and what waits
// is publishing, fairly, so that no particle's position is held back two
// ticks in a row and none is lost. A process of its own: its world holds
// more particles than one block of side-by-side stepping.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Inventor/SoDB.h>
#include <Inventor/lists/SbIntList.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoOneShotSensor.h>

#include "Ball.h"
#include "Overlay.h"
#include "Parameters.h"
#include "SoNetwork.h"
#include "SoPerfGraph.h"
#include "Tick.h"
#include "World.h"

namespace {

// More than two blocks of the tick's side-by-side stepping (1,024 balls).
constexpr int kParticles = 3000;
constexpr double kStart = 1.0e9;  // an absolute time of day, in seconds
constexpr double kTickLength = 0.02;
// What a flood schedules: enough of this computer's own data, not yet
// applied, that the layer answers "behind" until process() applies it.
constexpr size_t kFloodPiece = 1u << 20;
constexpr size_t kFloodBytes = 48u << 20;
// Ordered but not applied, the layer answers "behind" from 32 MiB on.
constexpr size_t kFloodWaiting = 40u << 20;
constexpr auto kPatience = std::chrono::seconds(60);

SbTime fakeNow(kStart);
SbTime fakeClock() { return fakeNow; }
double fakeSeconds() { return fakeNow.getValue(); }

void noop(void *, SoSensor *) {}

class TickBehindTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoNetwork::init();
    SoPerfGraph::setTimeSource(fakeSeconds);
    setTickClock(fakeClock);
    buildWorldPhase1();
    SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
    buildWorldParticles(group, 1, kParticles, 0);
    createGraphs(false);
    attachOverlay(nullptr, group);
    // A container of the test's own, for the flood.
    floodRoot = new SoSeparator;
    floodRoot->ref();
    floodSink = new SoText2;
    floodRoot->addChild(floodSink);
    group->appendToDict(floodRoot);
    // The world registers who may write its particles and labels: the
    // flood's container says who may write it too.
    SoDistributionGroup::WriteRights anyMember;
    anyMember.fields.emplace_back("string");
    ASSERT_NE(group->addWriteRights(floodRoot, anyMember), 0);
  }

  void SetUp() override {
    sensor = new SoOneShotSensor(noop, nullptr);
    speed = 0.2f;
    magneticFieldLabel->string.setValue("B=5");
    electricFieldLabel->string.setValue("E=1.5");
    ratioLabel->string.setValue("Ratio=1");
  }
  void TearDown() override {
    sensor->unschedule();
    delete sensor;
  }

  void tick() {
    fakeNow += SbTime(kTickLength);
    simulationTick(nullptr, sensor);
  }

  // Schedules large writes until the layer holds kFloodBytes of them that
  // this computer has not applied: until process() applies them, every
  // answer of schedule() is "behind".
  static void flood() {
    const SbString piece(std::string(kFloodPiece, 'x').c_str());
    SbIntList path;
    path.append(0);
    size_t scheduled = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (scheduled < kFloodBytes) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the layer took only " << scheduled << " bytes of the flood";
      SbTransaction *write = new SbTransaction;
      transactionWrite(floodSink->string, 0, 1, &piece, write, floodRoot, path);
      if (write->schedule() == SbTransaction::NOT_SCHEDULED) {
        // Far too much unsent for a moment: the network thread catches up.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      scheduled += kFloodPiece;
    }
    // Until it is all ordered and waits here to be applied, part of it may
    // be on its way on the network thread, where it counts for neither
    // bound; the layer's count of it (39) must pass the larger one.
    while (tnGet(SoNetworkCounter::WAITING_BYTES) < int64_t(kFloodWaiting)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "only " << tnGet(SoNetworkCounter::WAITING_BYTES) << " bytes of the flood wait to be applied";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Lets the group apply everything this computer scheduled so far: a
  // marked write after it, and process() until the mark is applied (a
  // computer's own writes are applied in the order it scheduled them).
  static void drain() {
    SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
    static int serial = 0;
    const SbString mark(("applied " + std::to_string(++serial)).c_str());
    SbIntList path;
    path.append(0);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      SbTransaction *probe = new SbTransaction;
      transactionWrite(floodSink->string, 0, 1, &mark, probe, floodRoot, path);
      if (probe->schedule() != SbTransaction::NOT_SCHEDULED) break;
      group->process();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the mark was refused";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (;;) {
      group->process();
      if (floodSink->string.getNum() > 0 && floodSink->string[0] == mark) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the mark was never applied";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Every local ball in flight, moving along x and z from the origin.
  static void launchAll() {
    for (int i = 0; i < localBalls.getLength(); ++i) {
      Ball *ball = localBalls[i];
      ball->resetPosition();
      ball->velocity[0] = 0.5f;
      ball->velocity[1] = 0.0f;
      ball->velocity[2] = 0.3f;
      ball->inFlight = true;
    }
    localParticles = localBalls.getLength();
  }

  struct Seen {
    SbVec3f position;
    int32_t points;
  };
  static std::vector<Seen> look() {
    std::vector<Seen> seen;
    for (int i = 0; i < localBalls.getLength(); ++i)
      seen.push_back({localBalls[i]->getPosition(), localBalls[i]->numPoints});
    return seen;
  }
  static std::vector<bool> heldBack() {
    std::vector<bool> held;
    for (int i = 0; i < localBalls.getLength(); ++i)
      held.push_back(localBalls[i]->positionHeldBack());
    return held;
  }
  static int count(const std::vector<bool> &flags) {
    int n = 0;
    for (bool f : flags) n += f ? 1 : 0;
    return n;
  }

  // Every ball in flight moved and took a trajectory point since before.
  static void expectEveryBallStepped(const std::vector<Seen> &before) {
    int stoodStill = 0, firstStill = -1;
    for (int i = 0; i < localBalls.getLength(); ++i) {
      const Seen now = {localBalls[i]->getPosition(), localBalls[i]->numPoints};
      const bool stepped = now.points == before[size_t(i)].points + 1 &&
                           now.position != before[size_t(i)].position;
      if (!stepped && stoodStill++ == 0) firstStill = i;
    }
    EXPECT_EQ(stoodStill, 0) << "particles stood still, the first at index "
                             << firstStill;
  }

  static SoSeparator *floodRoot;
  static SoText2 *floodSink;
  SoOneShotSensor *sensor = nullptr;
};

SoSeparator *TickBehindTest::floodRoot = nullptr;
SoText2 *TickBehindTest::floodSink = nullptr;

TEST_F(TickBehindTest, EveryParticleMovesAndNoneIsHeldBackTwiceInARow) {
  drain();
  tick();  // the first tick: no interval yet
  launchAll();
  drain();

  // Behind: every particle still moves; some positions wait.
  flood();
  std::vector<Seen> before = look();
  tick();
  expectEveryBallStepped(before);
  const std::vector<bool> heldFirst = heldBack();
  EXPECT_GT(count(heldFirst), 0) << "the layer never said behind";
  EXPECT_LT(count(heldFirst), kParticles) << "nothing was published";

  // Behind again: the positions held back go first, whatever the answer.
  flood();
  before = look();
  tick();
  expectEveryBallStepped(before);
  const std::vector<bool> heldSecond = heldBack();
  int heldTwice = 0;
  for (size_t i = 0; i < heldFirst.size(); ++i)
    heldTwice += heldFirst[i] && heldSecond[i] ? 1 : 0;
  EXPECT_EQ(heldTwice, 0);
  EXPECT_GT(count(heldSecond), 0) << "the layer no longer said behind";

  // No longer behind: everything is published, and every computer's field
  // ends where this computer's particle is.
  drain();
  before = look();
  tick();
  expectEveryBallStepped(before);
  EXPECT_EQ(count(heldBack()), 0);
  drain();
  int differing = 0;
  for (int i = 0; i < localBalls.getLength(); ++i)
    differing += localBalls[i]->myTranslation->translation.getValue() !=
                         localBalls[i]->getPosition()
                     ? 1
                     : 0;
  EXPECT_EQ(differing, 0) << "published positions were lost";
}

// A ball that leaves the machine while its position is held back has its
// resting place published by the next tick, although it is no longer in
// flight.
TEST_F(TickBehindTest, AResetWhileHeldBackIsPublishedNextTick) {
  drain();
  launchAll();
  Ball *leaving = localBalls[localBalls.getLength() - 1];
  leaving->resetPosition();
  tick();
  drain();
  // Beyond the top of the machine: the next step resets it.
  leaving->myTranslation->translation.setValue(0.5f, 5.0f, 0.5f);
  flood();
  tick();
  ASSERT_TRUE(leaving->positionHeldBack()) << "the last block was published";
  EXPECT_FALSE(leaving->inFlight);
  EXPECT_EQ(leaving->getPosition(), SbVec3f(0.0f, 0.0f, 0.0f));
  EXPECT_NE(leaving->myTranslation->translation.getValue(), SbVec3f(0.0f, 0.0f, 0.0f));

  drain();
  for (int i = 0; i < localBalls.getLength(); ++i) localBalls[i]->inFlight = false;
  tick();
  drain();
  // (The tick may have launched it again; then it moved on from the origin.)
  EXPECT_FALSE(leaving->positionHeldBack());
  EXPECT_EQ(leaving->myTranslation->translation.getValue(), leaving->getPosition());
  EXPECT_LT(leaving->getPosition()[1], 1.0f);
}

}  // namespace
