// Tests of the classroom look on the world scene of two computers with two
// particles each: what turning it on sets, and that turning it off brings
// back what it replaced.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include <Inventor/SbViewVolume.h>
#include <Inventor/SbViewportRegion.h>
#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoText2.h>

#include "Ball.h"
#include "Classroom.h"
#include "Overlay.h"
#include "Parameters.h"
#include "Settings.h"
#include "SoBallRoot.h"
#include "SoNetwork.h"
#include "World.h"

namespace {

constexpr int kComputers = 2;
constexpr int kEach = 2;

// Everything the look sets, as it is now.
struct Look {
  SbVec3f position;
  SbRotation orientation;
  float focalDistance;
  std::string view;
  int viewSwitch, viewDetailSwitch, trajectoryChild;
  float dotPixels;
  SbColor colours[kComputers * kEach];

  static Look now() {
    Look look;
    look.position = sceneCamera->position.getValue();
    look.orientation = sceneCamera->orientation.getValue();
    look.focalDistance = sceneCamera->focalDistance.getValue();
    look.view = viewLabel->string[0].getString();
    look.viewSwitch = ::viewSwitch->whichChild.getValue();
    look.viewDetailSwitch = ::viewDetailSwitch->whichChild.getValue();
    look.trajectoryChild = ::trajectoryChild;
    look.dotPixels = static_cast<SoBallRoot *>(ballRoot)->getMinimumPixelSize();
    for (int k = 0; k < kComputers * kEach; ++k)
      look.colours[k] = allBalls[k]->myMaterial->diffuseColor[0];
    return look;
  }
};

void expectSame(const Look &a, const Look &b) {
  EXPECT_EQ(a.position, b.position);
  EXPECT_TRUE(a.orientation == b.orientation);
  EXPECT_EQ(a.focalDistance, b.focalDistance);
  EXPECT_EQ(a.view, b.view);
  EXPECT_EQ(a.viewSwitch, b.viewSwitch);
  EXPECT_EQ(a.viewDetailSwitch, b.viewDetailSwitch);
  EXPECT_EQ(a.trajectoryChild, b.trajectoryChild);
  EXPECT_EQ(a.dotPixels, b.dotPixels);
  for (int k = 0; k < kComputers * kEach; ++k) EXPECT_EQ(a.colours[k], b.colours[k]) << k;
}

// Where a scene point lands in the viewport, 0..1 across and up.
SbVec3f onScreen(const SbViewportRegion &region, const SbVec3f &point) {
  const SbViewVolume volume = sceneCamera->getViewVolume(region.getViewportAspectRatio());
  SbVec3f screen;
  volume.projectToScreen(point, screen);
  return screen;
}

class ClassroomTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoNetwork::init();
    buildWorldPhase1();
    SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
    particleCount = kEach;
    buildWorldParticles(group, kComputers, kEach, 0);
    createGraphs(false);
    attachOverlay(nullptr, group);
  }
  void TearDown() override {
    setClassroomLook(false, sceneCamera, SbViewportRegion(800, 600));
  }
};

TEST_F(ClassroomTest, TurningOnSetsTheLookAndOffBringsBackWhatItReplaced) {
  struct Case {
    const char *name;
    OverlayView view;
    bool trajectories;
    SbVec2s window;
  };
  const Case cases[] = {
      {"start view, landscape window", VIEW_ALL, false, SbVec2s(1000, 750)},
      {"nothing shown, trajectories on, portrait window", VIEW_NOTHING, true,
       SbVec2s(600, 900)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setOverlayView(c.view);
    setTrajectoriesShown(c.trajectories);
    sceneCamera->position.setValue(1.0f, -5.0f, 20.0f);
    sceneCamera->pointAt(SbVec3f(0, 0, 0), SbVec3f(0, 1, 0));
    const Look before = Look::now();
    const SbViewportRegion region(c.window[0], c.window[1]);

    setClassroomLook(true, sceneCamera, region);
    EXPECT_TRUE(classroomLookOn());
    EXPECT_EQ(std::string(viewLabel->string[0].getString()), "View : Simple");
    EXPECT_EQ(viewSwitch->whichChild.getValue(), 0);
    EXPECT_EQ(viewDetailSwitch->whichChild.getValue(), -1);
    EXPECT_EQ(trajectoryChild, 0);
    EXPECT_EQ(static_cast<SoBallRoot *>(ballRoot)->getMinimumPixelSize(),
              CLASSROOM_DOT_PIXELS);
    // Each computer's particles in the bright form of its colour.
    for (int k = 0; k < kComputers * kEach; ++k) {
      float built[3], bright[3];
      blockColour(k / kEach, built);
      classroomColour(built, bright);
      EXPECT_EQ(allBalls[k]->myMaterial->diffuseColor[0],
                SbColor(bright[0], bright[1], bright[2]))
          << k;
    }
    // Looking down along the field at the centre; the orbits' circle just
    // fits the shorter side, with the gap's direction (z) up the screen.
    SbVec3f direction;
    sceneCamera->orientation.getValue().multVec(SbVec3f(0, 0, -1), direction);
    EXPECT_NEAR(direction[1], -1.0f, 1e-5f);
    const SbVec3f centre = onScreen(region, SbVec3f(0, 0, 0));
    EXPECT_NEAR(centre[0], 0.5f, 1e-4f);
    EXPECT_NEAR(centre[1], 0.5f, 1e-4f);
    const bool landscape = c.window[0] >= c.window[1];
    const SbVec3f edge = onScreen(
        region, landscape ? SbVec3f(0, 0, -CLASSROOM_ORBIT_RADIUS)
                          : SbVec3f(CLASSROOM_ORBIT_RADIUS, 0, 0));
    EXPECT_NEAR(landscape ? edge[1] : edge[0], 0.5f + CLASSROOM_FILL / 2.0f, 1e-3f);

    setClassroomLook(false, sceneCamera, region);
    EXPECT_FALSE(classroomLookOn());
    expectSame(Look::now(), before);
  }
}

// A second "on" must not take the look itself for what it replaced.
TEST_F(ClassroomTest, TurningOnTwiceStillBringsBackTheFirstState) {
  setOverlayView(VIEW_ALL);
  setTrajectoriesShown(false);
  const Look before = Look::now();
  const SbViewportRegion region(800, 600);
  setClassroomLook(true, sceneCamera, region);
  const Look on = Look::now();
  setClassroomLook(true, sceneCamera, region);
  expectSame(Look::now(), on);
  setClassroomLook(false, sceneCamera, region);
  expectSame(Look::now(), before);
  // And off when off changes nothing.
  setClassroomLook(false, sceneCamera, region);
  expectSame(Look::now(), before);
}

TEST(ClassroomColour, KeepsTheHueAndLightensTowardsWhite) {
  struct Case {
    SbColor built, bright;
  };
  const Case cases[] = {
      {SbColor(0, 0, 0.5f), SbColor(0.35f, 0.35f, 1)},     // first computer
      {SbColor(0.5f, 0, 0), SbColor(1, 0.35f, 0.35f)},     // second
      {SbColor(0.5f, 0.5f, 0), SbColor(1, 1, 0.35f)},      // third
      {SbColor(0.5f, 0.5f, 0.5f), SbColor(1, 1, 1)},       // fifth and on
      {SbColor(0, 0, 0), SbColor(0.35f, 0.35f, 0.35f)},    // black stays seen
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.built[0] << " " << c.built[1] << " " << c.built[2]);
    float in[3] = {c.built[0], c.built[1], c.built[2]}, out[3];
    classroomColour(in, out);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.bright[i], 1e-6f) << i;
  }
}

}  // namespace
