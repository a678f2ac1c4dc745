// Tests of the simulation tick on a world of one computer, driven by a fake
// clock: the first tick's samples, the parameters read back from the labels,
// a frozen simulation at speed 0, density work only while the volume is
// shown, trajectories drawn and boxed as they are after every tick, and the
// end of the run when the group stops.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Inventor/SbViewportRegion.h>
#include <Inventor/SoDB.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/actions/SoHandleEventAction.h>
#include <Inventor/events/SoMouseButtonEvent.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoAnnotation.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoDirectionalLight.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/sensors/SoNodeSensor.h>
#include <Inventor/sensors/SoOneShotSensor.h>

#include "Ball.h"
#include "GLRenderTarget.h"
#include "LeftComputers.h"
#include "Overlay.h"
#include "Parameters.h"
#include "SoBallRoot.h"
#include "SoNetwork.h"
#include "SoPerfGraph.h"
#include "SoVolumeData.h"
#include "SoVolumeRendering.h"
#include "Tick.h"
#include "World.h"

namespace {

constexpr int kParticles = 3;
constexpr double kStart = 1.0e9;  // an absolute time of day, in seconds
constexpr double kTickLength = 0.02;
constexpr int kTopLabelIndex = 11;  // of the graph's annotation

SbTime fakeNow(kStart);
SbTime fakeClock() { return fakeNow; }
double fakeSeconds() { return fakeNow.getValue(); }

void noop(void *, SoSensor *) {}

// Whether a graph has taken a sample: its top label is set by the first.
bool hasSamples(SoPerfGraph *graph) {
  SoAnnotation *annotation =
      static_cast<SoAnnotation *>(graph->getChildren()->get(0));
  SoText2 *top = static_cast<SoText2 *>(annotation->getChild(kTopLabelIndex));
  return top->string.getNum() > 0 && top->string[0].getLength() > 0;
}

class TickTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Suites derived from this one share its world, which a process builds
    // once: running the whole binary reaches this again.
    static bool built = false;
    if (built) return;
    built = true;
    SoDB::init();
    SoNetwork::init();
    SoPerfGraph::setTimeSource(fakeSeconds);
    setTickClock(fakeClock);
    buildWorldPhase1();
    SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
    buildWorldParticles(group, 1, kParticles, 0);
    createGraphs(false);
    attachOverlay(nullptr, group);
  }

  void SetUp() override {
    // A fresh run: no tick yet, start parameters, balls idle.
    lastTickTime = SbTime::zero();
    lastCounterSum = 0;
    speed = 0.2f;
    styleChild = 0;
    magneticFieldLabel->string.setValue("B=5");
    electricFieldLabel->string.setValue("E=1.5");
    ratioLabel->string.setValue("Ratio=1");
    fakeNow.setValue(kStart);
    sensor = new SoOneShotSensor(noop, nullptr);
  }
  void TearDown() override {
    sensor->unschedule();
    delete sensor;
  }

  void tick() { simulationTick(nullptr, sensor); }
  void advance(double seconds) { fakeNow += SbTime(seconds); }

  SoOneShotSensor *sensor = nullptr;
};

TEST_F(TickTest, FirstTickTakesNoIntervalOrRateSample) {
  tick();
  EXPECT_EQ(lastTickTime, SbTime(kStart));
  EXPECT_FALSE(hasSamples(intervalGraph));
  EXPECT_FALSE(hasSamples(networkGraph));
  EXPECT_TRUE(hasSamples(stepGraph));
  EXPECT_TRUE(hasSamples(processGraph));
  EXPECT_TRUE(hasSamples(idleGraph));
  EXPECT_EQ(lastCounterSum, tnGet(SoNetworkCounter::BYTES_SENT) + tnGet(SoNetworkCounter::BYTES_RECEIVED));
  EXPECT_TRUE(sensor->isScheduled());
  // The count shown is the one before this tick's launches.
  EXPECT_EQ(std::string(particlesLabel->string[0].getString()),
            "# of local Particles: 0");

  advance(kTickLength);
  tick();
  EXPECT_TRUE(hasSamples(intervalGraph));
  EXPECT_TRUE(hasSamples(networkGraph));
  EXPECT_EQ(lastTickTime, fakeNow);
}

TEST_F(TickTest, ParametersAreReadBackFromTheLabels) {
  ratioLabel->string.setValue("Ratio=0.9");
  magneticFieldLabel->string.setValue("B=-2.5");
  electricFieldLabel->string.setValue("E=no number");
  tick();
  EXPECT_EQ(ratio, 0.9f);
  EXPECT_EQ(magneticField, -2.5f);
  EXPECT_EQ(electricField, 0.0f);
  EXPECT_EQ(gapField, 0.0f);

  electricFieldLabel->string.setValue("E=2");
  advance(kTickLength);
  tick();
  // The phase runs on the absolute time of day.
  const double omega = double(0.2f) * double(1.602f) * double(-2.5f) /
                       double(1.673f) * double(0.9f);
  EXPECT_EQ(gapField, float(std::cos(fakeNow.getValue() * omega) * 2.0));
}

TEST_F(TickTest, SpeedZeroFreezesTheParticlesAndThePhase) {
  speed = 0.0f;
  SbVec3f before[kParticles];
  for (int i = 0; i < kParticles; ++i) {
    localBalls[i]->inFlight = true;
    before[i] = localBalls[i]->getPosition();
  }
  tick();
  advance(0.5);
  tick();
  EXPECT_EQ(gapField, 1.5f);
  for (int i = 0; i < kParticles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(localBalls[i]->getPosition(), before[i]);
    EXPECT_TRUE(localBalls[i]->inFlight);
  }
}

TEST_F(TickTest, DensityIsComputedOnlyWhileTheVolumeIsShown) {
  for (int style : {0, -1}) {
    SCOPED_TRACE(style);
    styleChild = style;
    unsigned char *before = densityBuffer;
    tick();
    advance(kTickLength);
    EXPECT_EQ(densityBuffer, before);
  }

  styleChild = 1;
  unsigned char *before = densityBuffer;
  tick();
  EXPECT_NE(densityBuffer, before);
  SbVec3s dims;
  void *data = nullptr;
  SoVolumeData::DataType type;
  ASSERT_TRUE(volumeData->getVolumeData(dims, data, type));
  EXPECT_EQ(data, densityBuffer);
  EXPECT_EQ(dims, SbVec3s(64, 64, 64));
  // Idle balls sit at the origin: voxel (32, 32, 32).
  EXPECT_EQ(densityBuffer[32 + 32 * 64 + 32 * 64 * 64], 200);
}

TEST_F(TickTest, ALabelThatIsNoParameterValueKeepsTheLastGoodOne) {
  magneticFieldLabel->string.setValue("B=6.5");
  electricFieldLabel->string.setValue("E=-2");
  ratioLabel->string.setValue("Ratio=0.7");
  tick();
  const float goodB = 6.5f, goodE = -2.0f, goodRatio = 0.7f;

  struct Case {
    SoText2 *const *label;
    const char *text;
    float *parameter;
    float expected;
  } cases[] = {
      {&magneticFieldLabel, "B=nan", &magneticField, goodB},
      {&magneticFieldLabel, "B=inf", &magneticField, goodB},
      {&magneticFieldLabel, "B=-inf", &magneticField, goodB},
      {&magneticFieldLabel, "B=1e39", &magneticField, goodB},  // inf as float
      {&magneticFieldLabel, "B=10.6", &magneticField, goodB},
      {&magneticFieldLabel, "B=-11", &magneticField, goodB},
      {&electricFieldLabel, "E=nan", &electricField, goodE},
      {&electricFieldLabel, "E=5.6", &electricField, goodE},
      {&ratioLabel, "Ratio=-nan", &ratio, goodRatio},
      {&ratioLabel, "Ratio=-10.2", &ratio, goodRatio},
      // A click from just inside a limit ends up to one step beyond it.
      {&magneticFieldLabel, "B=10.5", &magneticField, 10.5f},
      {&electricFieldLabel, "E=-5.5", &electricField, -5.5f},
      {&ratioLabel, "Ratio=10.1", &ratio, 10.1f},
      // No number at all still reads as 0.
      {&magneticFieldLabel, "B=", &magneticField, 0.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const SbString before = (*c.label)->string[0];
    for (int i = 0; i < kParticles; ++i) localBalls[i]->inFlight = true;
    (*c.label)->string.setValue(c.text);
    advance(kTickLength);
    tick();
    EXPECT_EQ(*c.parameter, c.expected);
    EXPECT_TRUE(std::isfinite(gapField));
    for (int i = 0; i < kParticles; ++i) {
      const SbVec3f position = localBalls[i]->getPosition();
      EXPECT_TRUE(std::isfinite(position[0]) && std::isfinite(position[1]) &&
                  std::isfinite(position[2]));
    }
    (*c.label)->string.setValue(before);
    advance(kTickLength);
    tick();
  }
}

TEST_F(TickTest, TheOverlayStepsFromTheLastGoodValue) {
  tick();
  magneticFieldLabel->string.setValue("B=nan");
  advance(kTickLength);
  tick();
  ASSERT_EQ(magneticField, 5.0f);

  // A click on "B++", sent as the viewer sends it, after a layout pass.
  constexpr short kWidth = 800, kHeight = 600;
  const SbViewportRegion region(kWidth, kHeight);
  SoGLRenderAction layout(region);
  overlayLayoutCallback(nullptr, &layout);
  SoMouseButtonEvent press;
  press.setButton(SoMouseButtonEvent::BUTTON1);
  press.setState(SoButtonEvent::DOWN);
  // "B++" starts 198.5 pixels from the left, on the baseline 162.8 pixels
  // from the top; events count rows from the bottom.
  press.setPosition(SbVec2s(short(198.5f + 6), short(kHeight - 162.8f + 6)));
  SoHandleEventAction action(region);
  action.setEvent(&press);
  action.apply(sceneRoot);
  ASSERT_TRUE(action.isHandled());
  EXPECT_EQ(std::string(magneticFieldLabel->string[0].getString()), "B=5.5");

  advance(kTickLength);
  tick();
  EXPECT_EQ(magneticField, 5.5f);
}

void countNotification(void *data, SoSensor *) { ++*static_cast<int *>(data); }

TEST_F(TickTest, SceneAboveTheParticlesHearsOfATickOnce) {
  // However many particles move, the scene above ballRoot (and so the
  // viewer's redraw sensor) is told once per tick, not once per field.
  int notifications = 0;
  SoNodeSensor watcher(countNotification, &notifications);
  watcher.setPriority(0);
  watcher.attach(sceneRoot);
  int movedBefore = -1;
  for (bool flying : {false, true}) {
    for (int i = 0; i < kParticles; ++i) localBalls[i]->inFlight = flying;
    notifications = 0;
    advance(kTickLength);
    tick();
    if (!flying) {
      movedBefore = notifications;
    } else {
      EXPECT_EQ(notifications, movedBefore);
    }
  }
  EXPECT_GE(movedBefore, 1);
  watcher.detach();
}

// The tick writes trajectory points without telling the separators above
// them and touches ballRoot once; every picture and bounding box taken
// between ticks must still be what a notification of every point gives,
// while trajectories are switched off and on, while the balls are not
// shown, and across the reset of a ball.
TEST_F(TickTest, TrajectoriesLookAsIfEveryPointHadBeenNotified) {
  constexpr int kWidth = 400, kHeight = 300;
  GLRenderTarget target(kWidth, kHeight);
  ASSERT_TRUE(target.isValid()) << target.errorString();
  // The particles as the style switch holds them, seen from above.
  SoSeparator *view = new SoSeparator;
  view->ref();
  SoPerspectiveCamera *camera = new SoPerspectiveCamera;
  camera->position.setValue(0, 20, 0);
  camera->pointAt(SbVec3f(0, 0, 0), SbVec3f(0, 0, -1));
  camera->nearDistance = 1.0f;
  camera->farDistance = 100.0f;
  view->addChild(camera);
  view->addChild(new SoDirectionalLight);
  // A separator above ballRoot that caches its bounding box (one holding a
  // camera does not).
  SoSeparator *particles = new SoSeparator;
  particles->addChild(styleSwitch);
  view->addChild(particles);

  speed = 1.0f;
  magneticFieldLabel->string.setValue("B=1");
  electricFieldLabel->string.setValue("E=0");
  // Two balls circle inside the machine; the third climbs out through the
  // top (y > 1.5) in the ninth tick, while the balls are not shown, and is
  // reset.
  const struct {
    SbVec3f position, velocity;
  } starts[kParticles] = {{{0.5f, 0.0f, 1.5f}, {3.0f, 0.0f, 0.0f}},
                          {{-1.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 2.0f}},
                          {{0.5f, 1.0f, 0.0f}, {2.0f, 0.2f, 0.0f}}};
  for (int i = 0; i < kParticles; ++i) {
    Ball *ball = localBalls[i];
    ball->myTranslation->translation.setValue(starts[i].position);
    for (int axis = 0; axis < 3; ++axis) ball->velocity[axis] = starts[i].velocity[axis];
    ball->inFlight = true;
  }
  Ball *leaving = localBalls[2];
  const int hiddenFrom = 4, shownAgainFrom = 6;    // trajectoryChild -1 between
  const int noBallsFrom = 8, ballsAgainFrom = 10;  // the style switch at -1 between

  auto picture = [&] {
    EXPECT_TRUE(target.render(view)) << target.errorString();
    return target.rgba();
  };
  auto box = [&] {
    SoGetBoundingBoxAction action(target.getViewportRegion());
    action.apply(particles);
    return action.getBoundingBox();
  };
  auto litPixels = [](const std::vector<unsigned char> &image) {
    int count = 0;
    for (size_t p = 0; p + 3 < image.size(); p += 4)
      count += image[p] || image[p + 1] || image[p + 2];
    return count;
  };

  int litWithTrajectories = 0, litWithout = 0, leavingPointsBefore = 0;
  const int lastTick = 12;
  trajectoryChild = 0;
  for (int t = 0; t <= lastTick; ++t) {
    SCOPED_TRACE(t);
    if (t == hiddenFrom) trajectoryChild = -1;
    if (t == shownAgainFrom) trajectoryChild = 0;
    // Set only when it changes: a write would tell the scene on its own.
    if (t == noBallsFrom) styleSwitch->whichChild = -1;
    if (t == ballsAgainFrom) styleSwitch->whichChild = 0;
    if (t > 0) advance(0.3);
    const uint32_t coordinatesId = localBalls[0]->myCoordinates->getNodeId();
    if (t == noBallsFrom + 1) leavingPointsBefore = leaving->numPoints;
    tick();
    // Caches of the line (its bounding box) are tied to the coordinates'
    // node id, so every point must give them a new one.
    EXPECT_NE(localBalls[0]->myCoordinates->getNodeId(), coordinatesId);

    // Two frames, so that whatever caches a frame builds is used by the
    // next; then every point told to the scene, as a plain write would.
    picture();
    const std::vector<unsigned char> drawn = picture();
    if (std::getenv("TICK_IMAGES"))
      target.saveImage("/tmp/tick-" + std::to_string(t) + ".png");
    const SbBox3f boxed = box();
    for (int i = 0; i < kParticles; ++i) localBalls[i]->myCoordinates->touch();
    const std::vector<unsigned char> expected = picture();
    ASSERT_TRUE(drawn == expected) << "the picture differs from the notified one";
    EXPECT_EQ(boxed.getMin(), box().getMin());
    EXPECT_EQ(boxed.getMax(), box().getMax());

    if (t == hiddenFrom - 1) litWithTrajectories = litPixels(drawn);
    if (t == hiddenFrom) litWithout = litPixels(drawn);
  }
  // The case must show what it tests: trajectories that take up the
  // picture, and a ball that was reset while not drawn.
  EXPECT_GT(litWithTrajectories, litWithout + 200);
  EXPECT_GT(leavingPointsBefore, 5);
  EXPECT_LT(leaving->numPoints, leavingPointsBefore);

  view->unref();
  trajectoryChild = -1;
  styleSwitch->whichChild = 0;
}

TEST_F(TickTest, WorldParticlesHangUnderABallRootThatCanHideThem) {
  ASSERT_TRUE(ballRoot->isOfType(SoBallRoot::getClassTypeId()));
  advance(kTickLength);
  tick();  // this computer is still in its group: nothing hidden
  for (int i = 0; i < kParticles; ++i)
    EXPECT_FALSE(static_cast<SoBallRoot *>(ballRoot)->isHidden(i));
}

// The particles of computers that leave: three computers of two particles
// each, watched through lists as the group would give them.
class LeftComputersTest : public TickTest {
protected:
  static constexpr int kEach = 2;

  void SetUp() override {
    TickTest::SetUp();
    worldRoot = ballRoot;
    root = new SoBallRoot;
    root->ref();
    ballRoot = root;
    for (int i = 0; i < 3 * kEach; ++i) {
      balls.push_back(new Ball);
      balls.back()->activate();
    }
    for (uint64_t id : {11u, 12u, 13u, 14u})
      computers.push_back(new SoComputer(id, SbInetAddr()));
  }
  void TearDown() override {
    ballRoot = worldRoot;
    root->unref();
    for (Ball *ball : balls) delete ball;
    for (SoComputer *computer : computers) delete computer;
    rememberStartingComputers(SoNetwork::getDefaultDistributionGroup()->computer,
                              kParticles);
    TickTest::TearDown();
  }

  // A group list of the given computers (indices into computers).
  SbList<SoComputer *> list(std::initializer_list<int> which) {
    SbList<SoComputer *> result;
    for (int i : which) result.append(computers[size_t(i)]);
    return result;
  }

  std::vector<bool> hidden() {
    std::vector<bool> result;
    for (int i = 0; i < 3 * kEach; ++i) result.push_back(root->isHidden(i));
    return result;
  }

  SoSeparator *worldRoot = nullptr;
  SoBallRoot *root = nullptr;
  std::vector<Ball *> balls;
  std::vector<SoComputer *> computers;
};

TEST_F(LeftComputersTest, ParticlesOfAComputerThatLeftAreHiddenForGood) {
  int notifications = 0;
  SoNodeSensor watcher(countNotification, &notifications);
  watcher.setPriority(0);
  watcher.attach(root);
  rememberStartingComputers(list({0, 1, 2}), kEach);

  hideParticlesOfLeftComputers(list({0, 1, 2}));
  EXPECT_EQ(hidden(), std::vector<bool>(6, false));
  EXPECT_EQ(notifications, 0);

  // The second leaves; a new computer joins in a later list.
  hideParticlesOfLeftComputers(list({0, 2}));
  EXPECT_EQ(hidden(), std::vector<bool>({false, false, true, true, false, false}));
  EXPECT_EQ(notifications, 1);
  hideParticlesOfLeftComputers(list({0, 2, 3}));
  EXPECT_EQ(hidden(), std::vector<bool>({false, false, true, true, false, false}));
  EXPECT_EQ(notifications, 1) << "nothing changed";

  // Every ball keeps its place, so the path [index, 0, 0] still names its
  // position on every computer.
  for (int i = 0; i < 3 * kEach; ++i) {
    SoNode *body = static_cast<SoGroup *>(root->getChild(i))->getChild(0);
    EXPECT_EQ(static_cast<SoGroup *>(body)->getChild(0),
              static_cast<SoNode *>(balls[size_t(i)]->myTranslation));
  }

  // The first is lost as well.
  hideParticlesOfLeftComputers(list({2, 3}));
  EXPECT_EQ(hidden(), std::vector<bool>({true, true, true, true, false, false}));
  watcher.detach();
}

// Leaves the group, so it runs last in this process.
TEST_F(TickTest, TickEndsTheRunWhenTheGroupStops) {
  SoNetwork::getDefaultDistributionGroup()->deactivate();
  testing::internal::CaptureStdout();
  tick();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output,
            "SoDistributionGroup state changed to NOT_ACTIVE. Shutting down "
            "application.\n");
  EXPECT_FALSE(sensor->isScheduled());
}

}  // namespace
