// Tests of the classroom look on the world scene of two computers with two
// particles each: what turning it on sets, and that turning it off brings
// back what it replaced.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Inventor/SbViewVolume.h>
#include <Inventor/SbViewportRegion.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoPath.h>
#include <Inventor/actions/SoSearchAction.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "Classroom.h"
#include "Overlay.h"
#include "Palette.h"
#include "Parameters.h"
#include "Paths.h"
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
    // Each computer's particles in its classroom colour.
    for (int k = 0; k < kComputers * kEach; ++k)
      EXPECT_EQ(allBalls[k]->myMaterial->diffuseColor[0], classroomParticleColour(k / kEach))
          << k;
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

// Every material of the machine, with its colours as they are now.
std::vector<std::array<SbColor, 4>> machineColours() {
  SoSearchAction search;
  search.setType(SoMaterial::getClassTypeId());
  search.setInterest(SoSearchAction::ALL);
  search.setSearchingAll(TRUE);
  search.apply(simpleGeometry);
  std::vector<std::array<SbColor, 4>> colours;
  for (int i = 0; i < search.getPaths().getLength(); ++i) {
    const SoMaterial *material = static_cast<SoMaterial *>(search.getPaths()[i]->getTail());
    const float transparency = material->transparency[0];
    colours.push_back({material->ambientColor[0], material->diffuseColor[0],
                       material->specularColor[0],
                       SbColor(transparency, transparency, transparency)});
  }
  return colours;
}

TEST_F(ClassroomTest, TheMachineTurnsDarkAndComesBackAsBuilt) {
  const auto built = machineColours();
  ASSERT_FALSE(built.empty());
  const SbViewportRegion region(800, 600);
  setClassroomLook(true, sceneCamera, region);
  const auto dark = machineColours();
  ASSERT_EQ(dark.size(), built.size());
  for (size_t i = 0; i < dark.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dark[i][1], classroomMachineColour(built[i][1]));
    // No highlight may light up a patch behind a particle.
    EXPECT_EQ(dark[i][2], SbColor(0, 0, 0));
    // Translucent parts dim what lies behind them less.
    if (built[i][3][0] > 0.0f) EXPECT_GE(dark[i][3][0], 0.8f);
  }
  setClassroomLook(false, sceneCamera, region);
  EXPECT_EQ(machineColours(), built);
}

// An observer has no block of its own: in the classroom look every ball's
// path grows from the positions the group applies, and one that ends
// fades out instead of vanishing. Outside the look nothing is traced.
TEST_F(ClassroomTest, EveryComputersPathsGrowFromAppliedPositionsAndEndedOnesFade) {
  startPaths();
  const SbList<Ball *> own = localBalls;
  localBalls.truncate(0);  // as on an observer
  const SbTime start(1000.0);
  Ball *ball = allBalls[kEach];  // the second computer's first particle
  auto applied = [&](const SbVec3f &p, SbTime when) {
    ball->myTranslation->translation.setValue(p);
    followPaths(when);
  };

  // Outside the look: nothing traced, the path hidden.
  applied(SbVec3f(1, 0, 0), start);
  EXPECT_LE(ball->numPoints, 1);
  EXPECT_EQ(ball->myTrajectorySwitch->whichChild.getValue(), -1);

  setClassroomLook(true, sceneCamera, SbViewportRegion(800, 600));
  constexpr int kSteps = 20;
  for (int i = 1; i <= kSteps; ++i) {
    const float angle = 0.5f * float(i), radius = 0.2f * float(i);
    applied(SbVec3f(radius * std::sin(angle), 0, radius * std::cos(angle)), start + SbTime(0.05 * i));
  }
  EXPECT_GE(ball->numPoints, kSteps - 1) << "one point for each applied position";
  EXPECT_EQ(ball->myTrajectorySwitch->whichChild.getValue(), 0);
  // The same position again adds nothing.
  const int points = ball->numPoints;
  followPaths(start + SbTime(1.1));
  EXPECT_EQ(ball->numPoints, points);

  // Extracted elsewhere: back at the origin, the path starts again and the
  // old one fades.
  const SbTime ended = start + SbTime(2.0);
  applied(SbVec3f(0, 0, 0), ended);
  EXPECT_EQ(ball->numPoints, 1);
  ASSERT_EQ(fadingPathCount(), 1);
  followPaths(ended + SbTime(PATH_FADE_SECONDS / 2));
  EXPECT_EQ(fadingPathCount(), 1) << "still fading halfway";
  followPaths(ended + SbTime(PATH_FADE_SECONDS + 0.1));
  EXPECT_EQ(fadingPathCount(), 0) << "gone once faded";

  // Leaving the look hides and forgets the other computers' paths.
  applied(SbVec3f(0.3f, 0, 0.1f), ended + SbTime(4.0));
  applied(SbVec3f(0.6f, 0, 0.2f), ended + SbTime(4.1));
  setClassroomLook(false, sceneCamera, SbViewportRegion(800, 600));
  followPaths(ended + SbTime(4.2));
  EXPECT_EQ(ball->numPoints, 1);
  EXPECT_EQ(ball->myTrajectorySwitch->whichChild.getValue(), -1);
  localBalls = own;
}

TEST(ClassroomPalette, ContrastRatioFollowsRelativeLuminance) {
  struct Case {
    SbColor a, b;
    float ratio;
  };
  const Case cases[] = {
      {SbColor(1, 1, 1), SbColor(0, 0, 0), 21.0f},
      {SbColor(0, 0, 0), SbColor(1, 1, 1), 21.0f},  // either order
      {SbColor(0.5f, 0.5f, 0.5f), SbColor(0.5f, 0.5f, 0.5f), 1.0f},
      // Mid grey (#777) on white, WCAG's example of about 4.5:1.
      {SbColor(0x77 / 255.0f, 0x77 / 255.0f, 0x77 / 255.0f), SbColor(1, 1, 1), 4.48f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.a[0] << " on " << c.b[0]);
    EXPECT_NEAR(contrastRatio(c.a, c.b), c.ratio, 0.01f);
  }
}

}  // namespace
