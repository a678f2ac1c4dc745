// The classroom look's colours on a rendered picture: every computer's dot
// and path against what lies behind it (the disc, the dees' walls, the
// slab, the empty background), at a contrast ratio of at least
// CLASSROOM_CONTRAST. The machine is rendered once alone; each computer's
// particle is then rendered with its path over each part, and every pixel
// that the particle or its path changed is compared with the machine's
// pixel at the same place.
//
// VELOTRIX_CONTRAST_IMAGES=DIR keeps the pictures there for a look.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Inventor/SbViewVolume.h>
#include <Inventor/SoDB.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoDirectionalLight.h>
#include <Inventor/nodes/SoLineSet.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "Classroom.h"
#include "GLRenderTarget.h"
#include "Overlay.h"
#include "Palette.h"
#include "Settings.h"
#include "SoBallRoot.h"
#include "SoNetwork.h"
#include "World.h"

namespace {

// One particle for each computer that has a colour of its own.
constexpr int kComputers = CLASSROOM_COLOURS;
constexpr int kWidth = 900;
constexpr int kHeight = 700;
// A pixel counts as changed by the particle when a channel differs by more
// than this from the machine's picture (in 0..1).
constexpr float kChanged = 4.0f / 255.0f;
// Around a dot's centre its own pixels (dot, rim, sphere) are left out of
// the path's.
constexpr int kDotReach = 12;

struct Place {
  const char *name;
  SbVec3f position;  // in the mid-plane, seen from above
};
// Where a particle can be seen over each part in the top view (the window
// wider than high: the orbits fill its height): the disc inside the dees'
// walls, the walls' ring on either side, the slab beside them, and the dark
// background below the slab, where extracted particles fly off.
const Place kPlaces[] = {
    {"disc", SbVec3f(-2.5f, 0, 2.0f)},
    {"right dee's wall", SbVec3f(7.4f, 0, 0.5f)},
    {"left dee's wall", SbVec3f(-7.0f, 0, -1.0f)},
    {"slab", SbVec3f(7.9f, 0, -3.5f)},
    {"background", SbVec3f(-7.0f, 0, 5.6f)},
};

SbColor at(const std::vector<unsigned char> &rgba, int x, int y) {
  const size_t i = (size_t(y) * kWidth + size_t(x)) * 4;
  return SbColor(rgba[i] / 255.0f, rgba[i + 1] / 255.0f, rgba[i + 2] / 255.0f);
}

bool differs(const SbColor &a, const SbColor &b) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > kChanged) return true;
  return false;
}

// A path from the centre out over every part: a spiral's last turns, then
// the straight flight of an extracted particle across the slab.
std::vector<SbVec3f> pathOverTheMachine() {
  std::vector<SbVec3f> points;
  constexpr int kTurnPoints = 200;
  for (int i = 0; i <= kTurnPoints; ++i) {
    const float angle = 2.0f * float(M_PI) * 1.5f * float(i) / kTurnPoints;
    const float radius = 3.0f + 3.8f * float(i) / kTurnPoints;
    points.emplace_back(radius * std::sin(angle), 0.0f, radius * std::cos(angle));
  }
  points.emplace_back(14.0f, 0.0f, points.back()[2]);
  return points;
}

void setPath(Ball *ball, const std::vector<SbVec3f> &points) {
  ball->myTrajectorySwitch->whichChild.setValue(0);
  ball->myCoordinates->point.setValues(0, int(points.size()), points.data());
  ball->myCoordinates->point.setNum(int(points.size()));
  ball->myLineSet->numVertices.setValue(int(points.size()));
  ball->numPoints = int(points.size());
}

class ClassroomContrastTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoNetwork::init();
    buildWorldPhase1();
    particleCount = 1;
    buildWorldParticles(SoNetwork::getDefaultDistributionGroup(), kComputers, 1, 0);
    createGraphs(false);
    attachOverlay(nullptr, SoNetwork::getDefaultDistributionGroup());
  }
};

TEST_F(ClassroomContrastTest, EveryComputersDotsAndPathsStandOutFromWhatLiesBehind) {
  GLRenderTarget target(kWidth, kHeight);
  ASSERT_TRUE(target.isValid()) << target.errorString();
  // As the viewer draws the translucent dees: after the opaque shapes.
  target.getRenderAction()->setTransparencyType(SoGLRenderAction::SORTED_OBJECT_BLEND);
  setClassroomLook(true, sceneCamera, target.getViewportRegion());
  // What the viewer's automatic clipping planes would give: the whole
  // machine between them.
  sceneCamera->nearDistance.setValue(1.0f);
  sceneCamera->farDistance.setValue(200.0f);

  // The viewer's headlight, which shines along the camera's view: placed
  // before the scene's camera, its direction is taken in the eye's frame.
  SoSeparator *root = new SoSeparator;
  root->ref();
  SoDirectionalLight *headlight = new SoDirectionalLight;
  headlight->direction.setValue(0, 0, -1);
  root->addChild(headlight);
  root->addChild(sceneRoot);
  // The overlay's texts sit in the top-left corner, away from the places.
  SoBallRoot *balls = static_cast<SoBallRoot *>(ballRoot);

  balls->setHidden(0, kComputers, TRUE);
  ASSERT_TRUE(target.render(root)) << target.errorString();
  const std::vector<unsigned char> machine = target.rgba();
  const char *keep = std::getenv("VELOTRIX_CONTRAST_IMAGES");
  if (keep) target.saveImage(std::string(keep) + "/machine.png");

  const SbViewVolume volume =
      sceneCamera->getViewVolume(target.getViewportRegion().getViewportAspectRatio());
  const std::vector<SbVec3f> path = pathOverTheMachine();
  for (int k = 0; k < kComputers; ++k) {
    Ball *ball = allBalls[k];
    setPath(ball, path);
    balls->setHidden(0, kComputers, TRUE);
    balls->setHidden(k, 1, FALSE);
    for (const Place &place : kPlaces) {
      SCOPED_TRACE(testing::Message() << "computer " << k + 1 << " over the " << place.name);
      ball->myTranslation->translation.setValue(place.position);
      ball->myGraph->touch();
      ASSERT_TRUE(target.render(root)) << target.errorString();
      if (keep)
        target.saveImage(std::string(keep) + "/computer" + std::to_string(k + 1) + "-" +
                         place.name + ".png");
      const std::vector<unsigned char> &shot = target.rgba();

      SbVec3f screen;
      volume.projectToScreen(place.position, screen);
      const int cx = int(screen[0] * kWidth), cy = int(screen[1] * kHeight);
      ASSERT_TRUE(cx > kDotReach && cx < kWidth - kDotReach && cy > kDotReach &&
                  cy < kHeight - kDotReach)
          << "the place is not in the picture";
      const SbColor dot = at(shot, cx, cy), behind = at(machine, cx, cy);
      EXPECT_GE(contrastRatio(dot, behind), CLASSROOM_CONTRAST)
          << "dot " << dot[0] << " " << dot[1] << " " << dot[2] << " on " << behind[0]
          << " " << behind[1] << " " << behind[2];

      // The path's pixels, away from the dot and from the overlay's texts
      // and their dark backing (what lies behind a path there is the
      // overlay, not the machine).
      const std::vector<OverlayTextBox> texts = overlayTextBoxes();
      const auto underText = [&](int x, int y) {
        const float top = float(kHeight - 1 - y);
        for (const OverlayTextBox &box : texts)
          if (x >= box.left - kDotReach && x <= box.right + kDotReach &&
              top >= box.top - kDotReach && top <= box.bottom + kDotReach)
            return true;
        return false;
      };
      int pathPixels = 0, weak = 0;
      float weakest = 100.0f;
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          if (std::abs(x - cx) <= kDotReach && std::abs(y - cy) <= kDotReach) continue;
          if (underText(x, y)) continue;
          const SbColor drawn = at(shot, x, y), under = at(machine, x, y);
          if (!differs(drawn, under)) continue;
          ++pathPixels;
          const float ratio = contrastRatio(drawn, under);
          weakest = std::min(weakest, ratio);
          if (ratio < CLASSROOM_CONTRAST) {
            ++weak;
            if (keep)
              std::printf("weak %d %d: %g %g %g on %g %g %g\n", x, y, drawn[0], drawn[1],
                          drawn[2], under[0], under[1], under[2]);
          }
        }
      if (keep)
        std::printf("computer %d over the %s: dot %.2f:1, path at least %.2f:1\n", k + 1,
                    place.name, contrastRatio(dot, behind), weakest);
      EXPECT_GT(pathPixels, 1000) << "the path was not drawn";
      EXPECT_EQ(weak, 0) << "of " << pathPixels << " path pixels; the weakest at "
                         << weakest << ":1";
    }
    balls->setHidden(k, 1, TRUE);
  }
  root->unref();
}

}  // namespace
