// Tests of the standard views the viewer's keys give: where the camera
// stands, where it looks, and which way is up on the screen.
#include <gtest/gtest.h>

#include <Inventor/SbRotation.h>
#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>

#include "Viewer.h"

namespace {

void expectNear(const SbVec3f &actual, const SbVec3f &expected) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-4f) << i;
}

TEST(StandardViews, CameraLooksAtTheFocalPointFromTheViewsSide) {
  SoDB::init();
  const SbVec3f focalPoint(0.5f, -0.25f, 1.0f);
  constexpr float kDistance = 65.0f;
  struct Case {
    StandardView view;
    const char *name;
    SbVec3f towardsCamera, up, right;
  } cases[] = {
      // Down along the magnetic field; x stays to the right.
      {TOP_VIEW, "top", SbVec3f(0, 1, 0), SbVec3f(0, 0, -1), SbVec3f(1, 0, 0)},
      {FRONT_VIEW, "front", SbVec3f(0, 0, 1), SbVec3f(0, 1, 0),
       SbVec3f(1, 0, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SoPerspectiveCamera *camera = new SoPerspectiveCamera;
    camera->ref();
    camera->position.setValue(0, -5, 20);
    camera->pointAt(SbVec3f(0, 0, 0), SbVec3f(0, 1, 0));
    aimCamera(camera, focalPoint, kDistance, c.view);

    expectNear(camera->position.getValue(),
               focalPoint + c.towardsCamera * kDistance);
    EXPECT_FLOAT_EQ(camera->focalDistance.getValue(), kDistance);
    const SbRotation orientation = camera->orientation.getValue();
    SbVec3f direction, up, right;
    orientation.multVec(SbVec3f(0, 0, -1), direction);
    orientation.multVec(SbVec3f(0, 1, 0), up);
    orientation.multVec(SbVec3f(1, 0, 0), right);
    expectNear(direction, -c.towardsCamera);
    expectNear(up, c.up);
    expectNear(right, c.right);
    camera->unref();
  }
}

}  // namespace
