// A ball's screen size from one projection a frame must be the size Coin's
// SoShape::getScreenSize gives, to the pixel: the size picks the sphere's
// tessellation. Where it cannot tell, it must decline rather than guess.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include <Inventor/SbBox3f.h>
#include <Inventor/SbVec4f.h>
#include <Inventor/SoDB.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/elements/SoModelMatrixElement.h>
#include <Inventor/elements/SoProjectionMatrixElement.h>
#include <Inventor/elements/SoViewingMatrixElement.h>
#include <Inventor/elements/SoViewportRegionElement.h>
#include <Inventor/nodes/SoCallback.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShape.h>
#include <Inventor/nodes/SoTransform.h>

#include "BallScreenSize.h"

namespace {

constexpr int kRandomBalls = 20000;
constexpr int kBoundaries = 400;

struct View {
  const char *name;
  bool orthographic;
  SbVec3f eye;
  // The balls' parent's transformation.
  SbVec3f scale;
  SbRotation rotation;
  SbVec3f translation;
  // Window and viewport in pixels.
  SbVec2s window, viewportOrigin, viewportSize;
};

// Runs check with the state at the balls' parent under view.
void withState(const View &view, const std::function<void(SoState *)> &check) {
  SoSeparator *root = new SoSeparator;
  root->ref();
  SoCamera *camera;
  if (view.orthographic) {
    SoOrthographicCamera *orthographic = new SoOrthographicCamera;
    orthographic->height = 30.0f;
    camera = orthographic;
  } else {
    camera = new SoPerspectiveCamera;
  }
  camera->position = view.eye;
  camera->pointAt(SbVec3f(0, 0, 0));
  camera->nearDistance = 1.0f;
  camera->farDistance = 200.0f;
  root->addChild(camera);
  SoTransform *transform = new SoTransform;
  transform->scaleFactor = view.scale;
  transform->rotation = view.rotation;
  transform->translation = view.translation;
  root->addChild(transform);
  SoCallback *callback = new SoCallback;
  callback->setCallback(
      [](void *data, SoAction *action) {
        (*static_cast<const std::function<void(SoState *)> *>(data))(action->getState());
      },
      const_cast<std::function<void(SoState *)> *>(&check));
  root->addChild(callback);
  SbViewportRegion region(view.window);
  region.setViewportPixels(view.viewportOrigin, view.viewportSize);
  SoCallbackAction action(region);
  action.apply(root);
  root->unref();
}

BallScreenSize sizerFor(SoState *state) {
  BallScreenSize sizer;
  sizer.setUp(SoModelMatrixElement::get(state), SoViewingMatrixElement::get(state),
              SoProjectionMatrixElement::get(state),
              SoViewportRegionElement::get(state).getViewportSizePixels());
  return sizer;
}

SbVec2s coinSize(SoState *state, const SbVec3f &position, float radius) {
  const SbVec3f half(radius, radius, radius);
  SbVec2s size;
  SoShape::getScreenSize(state, SbBox3f(position - half, position + half), size);
  return size;
}

const View kViews[] = {
    {"perspective, as the world frames the machine", false, SbVec3f(0, 6, 25), SbVec3f(1, 1, 1),
     SbRotation::identity(), SbVec3f(0, 0, 0), SbVec2s(1000, 750), SbVec2s(0, 0),
     SbVec2s(1000, 750)},
    {"perspective, parent scaled, turned and moved", false, SbVec3f(3, 7, 25),
     SbVec3f(1.5f, 0.7f, 2.0f), SbRotation(SbVec3f(1, 1, 0), 0.3f), SbVec3f(0.5f, -2, 1),
     SbVec2s(1000, 750), SbVec2s(0, 0), SbVec2s(1000, 750)},
    {"perspective, viewport smaller than the window", false, SbVec3f(-4, 2, 18),
     SbVec3f(1, 1, 1), SbRotation::identity(), SbVec3f(0, 0, 0), SbVec2s(1000, 750),
     SbVec2s(100, 50), SbVec2s(640, 500)},
    {"orthographic", true, SbVec3f(0, 6, 25), SbVec3f(1, 1, 1), SbRotation::identity(),
     SbVec3f(0, 0, 0), SbVec2s(800, 600), SbVec2s(0, 0), SbVec2s(800, 600)},
};

// Balls anywhere around the machine, in view and out of it, in front of the
// eye and behind it, from a hundredth of a pixel to larger than the view.
TEST(BallScreenSize, GivesCoinsSizeOrDeclines) {
  SoDB::init();
  for (const View &view : kViews) {
    SCOPED_TRACE(view.name);
    withState(view, [&](SoState *state) {
      const BallScreenSize sizer = sizerFor(state);
      std::mt19937 random(7);
      std::uniform_real_distribution<float> coordinate(-40.0f, 40.0f);
      std::uniform_real_distribution<float> logRadius(-4.0f, 1.0f);
      const SbMatrix projection = SoModelMatrixElement::get(state) *
                                  SoViewingMatrixElement::get(state) *
                                  SoProjectionMatrixElement::get(state);
      int inView = 0, givenInView = 0;
      for (int i = 0; i < kRandomBalls; ++i) {
        const SbVec3f position(coordinate(random), coordinate(random), coordinate(random));
        const float radius = std::pow(10.0f, logRadius(random));
        SbVec4f clip;
        projection.multVecMatrix(SbVec4f(position[0], position[1], position[2], 1), clip);
        const bool centreInView = clip[3] > 0 && std::fabs(clip[0]) < clip[3] &&
                                  std::fabs(clip[1]) < clip[3] && radius < 0.3f;
        inView += centreInView;
        SbVec2s size;
        if (!sizer.get(position, radius, size)) continue;
        givenInView += centreInView;
        const SbVec2s expected = coinSize(state, position, radius);
        ASSERT_EQ(size, expected) << "ball at " << position[0] << " " << position[1] << " "
                                  << position[2] << " radius " << radius;
      }
      // For balls in view, the cheap way must be the usual one, or it saves
      // nothing.
      ASSERT_GT(inView, kRandomBalls / 20);
      EXPECT_GT(givenInView, inView * 9 / 10);
    });
  }
}

// Balls whose size steps to the next pixel between one radius and the next
// float: on either side the size given must be Coin's.
TEST(BallScreenSize, GivesCoinsSizeWhereItStepsToTheNextPixel) {
  SoDB::init();
  for (const View &view : kViews) {
    SCOPED_TRACE(view.name);
    withState(view, [&](SoState *state) {
      const BallScreenSize sizer = sizerFor(state);
      std::mt19937 random(11);
      std::uniform_real_distribution<float> coordinate(-6.0f, 6.0f);
      std::uniform_real_distribution<float> radii(0.01f, 0.5f);
      int found = 0;
      for (int i = 0; i < kBoundaries; ++i) {
        const SbVec3f position(coordinate(random), coordinate(random), coordinate(random));
        // Bisect the radius to the last float before the width grows.
        float low = radii(random), high = low * 1.5f;
        const short width = coinSize(state, position, low)[0];
        if (coinSize(state, position, high)[0] == width) continue;
        while (std::nextafter(low, high) < high) {
          const float middle = low + (high - low) / 2;
          if (middle <= low || middle >= high) break;
          (coinSize(state, position, middle)[0] == width ? low : high) = middle;
        }
        ++found;
        for (float radius : {std::nextafter(low, 0.0f), low, high, std::nextafter(high, 1.0f)}) {
          SbVec2s size;
          if (sizer.get(position, radius, size)) {
            ASSERT_EQ(size, coinSize(state, position, radius))
                << "ball at " << position[0] << " " << position[1] << " " << position[2]
                << " radius " << radius;
          }
        }
      }
      EXPECT_GT(found, kBoundaries / 4) << "too few steps found to test";
    });
  }
}

}  // namespace
