// The particles' root: its drawing must give the picture a plain separator
// gives, and hidden balls must be gone from drawing, picking and bounding
// boxes while every index stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include <Inventor/SoDB.h>
#include <Inventor/SoPickedPoint.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/actions/SoRayPickAction.h>
#include <Inventor/nodes/SoComplexity.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoCube.h>
#include <Inventor/nodes/SoDirectionalLight.h>
#include <Inventor/nodes/SoEnvironment.h>
#include <Inventor/nodes/SoLineSet.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShapeHints.h>
#include <Inventor/nodes/SoSphere.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include "Ball.h"
#include "GLRenderTarget.h"
#include "Parameters.h"
#include "SoBallRoot.h"
#include "SoNetwork.h"

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 300;
constexpr int kBalls = 300;

class SoBallRootTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    SoDB::init();
    SoBallRoot::initClass();
  }

  void SetUp() override {
    trajectoryChild = -1;
    fast = new SoBallRoot;
    fast->ref();
    plain = new SoSeparator;
    plain->ref();
    // Balls of three colours spread over the view, some close to the camera
    // (larger on screen, finer spheres), some at the window's edges, a few
    // with a trajectory of several points.
    for (int i = 0; i < kBalls; ++i) {
      Ball *ball = new Ball;
      balls.push_back(ball);
      const float colours[3][3] = {{0, 0, 0.5f}, {0.5f, 0, 0}, {0.5f, 0.5f, 0}};
      const float *c = colours[i * 3 / kBalls];
      ball->myMaterial->diffuseColor.setValue(c[0], c[1], c[2]);
      const double angle = i * 0.37;
      const double radius = 0.3 + 7.5 * i / kBalls;
      const float depth = i % 17 == 0 ? 14.0f : float(std::sin(i * 0.5));
      ball->myTranslation->translation.setValue(float(radius * std::cos(angle)),
                                                float(radius * std::sin(angle) * 0.6),
                                                depth);
      if (i % 29 == 0) {
        ball->myTrajectorySwitch->whichChild = 0;
        for (int k = 1; k < 5; ++k)
          ball->myCoordinates->point.set1Value(k, SbVec3f(float(k), float(i % 5), 0));
        ball->myLineSet->numVertices.set1Value(0, 5);
      }
      fast->addChild(ball->myGraph);
      plain->addChild(ball->myGraph);
    }
  }

  void TearDown() override {
    fast->unref();
    plain->unref();
    for (Ball *ball : balls) delete ball;
  }

  // Where the camera stands; it looks down -z.
  struct Eye {
    SbVec3f position;
    float nearDistance;
  };
  static Eye farEye() { return {SbVec3f(0, 0, 20), 1.0f}; }

  // The world scene's environment around a particle root.
  static SoSeparator *sceneAround(SoSeparator *particles, const Eye &eye) {
    SoSeparator *scene = new SoSeparator;
    SoPerspectiveCamera *camera = new SoPerspectiveCamera;
    camera->position.setValue(eye.position);
    camera->nearDistance = eye.nearDistance;
    camera->farDistance = 100.0f;
    scene->addChild(camera);
    SoEnvironment *environment = new SoEnvironment;
    environment->ambientIntensity = 1.0f;
    scene->addChild(environment);
    SoShapeHints *hints = new SoShapeHints;
    hints->vertexOrdering = SoShapeHints::COUNTERCLOCKWISE;
    hints->shapeType = SoShapeHints::UNKNOWN_SHAPE_TYPE;
    scene->addChild(hints);
    SoComplexity *complexity = new SoComplexity;
    complexity->type = SoComplexity::SCREEN_SPACE;
    complexity->value = 0.1f;
    scene->addChild(complexity);
    scene->addChild(new SoDirectionalLight);
    scene->addChild(particles);
    return scene;
  }

  std::vector<unsigned char> render(SoSeparator *particles, const Eye &eye = farEye()) {
    SoSeparator *scene = sceneAround(particles, eye);
    scene->ref();
    EXPECT_TRUE(target.isValid()) << target.errorString();
    EXPECT_TRUE(target.render(scene)) << target.errorString();
    scene->unref();
    return target.rgba();
  }

  // Pixels whose colour differs by more than steps in some channel.
  static int differingPixels(const std::vector<unsigned char> &a,
                             const std::vector<unsigned char> &b, int steps = 1) {
    int count = 0;
    for (size_t i = 0; i + 3 < std::min(a.size(), b.size()); i += 4) {
      for (size_t c = 0; c < 3; ++c) {
        if (std::abs(int(a[i + c]) - int(b[i + c])) > steps) {
          ++count;
          break;
        }
      }
    }
    return count;
  }

  static int litPixels(const std::vector<unsigned char> &image) {
    int count = 0;
    for (size_t i = 0; i + 3 < image.size(); i += 4)
      if (image[i] || image[i + 1] || image[i + 2]) ++count;
    return count;
  }

  GLRenderTarget target{kWidth, kHeight};
  SoBallRoot *fast = nullptr;
  SoSeparator *plain = nullptr;
  std::vector<Ball *> balls;
};

TEST_F(SoBallRootTest, DrawsTheBallsAsAPlainSeparatorDoes) {
  const std::vector<unsigned char> expected = render(plain);
  if (std::getenv("BALLROOT_IMAGES")) target.saveImage("/tmp/ballroot-plain.png");
  ASSERT_GT(litPixels(expected), 2000) << "the balls must cover a fair part of the view";
  // Twice: the first frame builds the spheres, the second reuses them.
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    const std::vector<unsigned char> drawn = render(fast);
    if (std::getenv("BALLROOT_IMAGES")) target.saveImage("/tmp/ballroot-fast.png");
    // Identical on Mesa; a little room for drivers that order triangles
    // differently at shared edges.
    EXPECT_LE(differingPixels(expected, drawn), litPixels(expected) / 200);
  }
}

// Seen from outside only a sphere's near half shows, and the fast drawing
// leaves out the far one; a ball that the camera is in, or that the near
// plane cuts open, shows its inside as the sphere node draws it.
TEST_F(SoBallRootTest, BallsAtTheCameraShowTheirInsideAsAPlainSeparatorDoes) {
  const SbVec3f ball = balls[kBalls / 2]->myTranslation->translation.getValue();
  const float radius = 0.1f;
  // Where the near plane cuts a ball, the corners it makes are computed
  // from the ball's vertices in the scene's space rather than the ball's:
  // shades there may differ by a few steps, but not more.
  constexpr int kClippedShades = 4;
  struct Case {
    const char *name;
    Eye eye;
    int steps;
  };
  const Case cases[] = {
      {"inside a ball", {ball + SbVec3f(0, 0, radius / 2), 0.01f}, 1},
      {"near plane cuts a ball that fills the view",
       {ball + SbVec3f(0, 0, radius * 1.5f), radius}, kClippedShades},
      // Small on screen, each cut open through its middle: the balls at
      // depth 0, one in ten or so.
      {"near plane through the middle of the balls", {SbVec3f(0, 0, 20), 20.0f}, kClippedShades},
      {"near plane just short of a ball", {ball + SbVec3f(0, 0, radius * 1.5f), radius / 4}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> expected = render(plain, c.eye);
    ASSERT_GT(litPixels(expected), 1000);
    for (int frame = 0; frame < 2; ++frame) {
      SCOPED_TRACE(frame);
      EXPECT_LE(differingPixels(expected, render(fast, c.eye), c.steps),
                litPixels(expected) / 200);
    }
  }
}

// What is learnt of a ball's nodes is kept between frames; whatever changes
// below a ball, or in the list of balls, shows in the next frame as it does
// under a plain separator. The changed ball is one of those close to the
// camera, so it covers many pixels.
TEST_F(SoBallRootTest, ChangesBetweenFramesShowAsUnderAPlainSeparator) {
  constexpr int kNear = 17;  // at depth 14, in front of the others
  constexpr int kWithTrajectory = 29 * 4;  // red, in view
  Ball *ball = balls[kNear];
  SoSeparator *body = static_cast<SoSeparator *>(ball->myGraph->getChild(0));
  SoSphere *sharedSphere = static_cast<SoSphere *>(body->getChild(2));
  struct Change {
    const char *name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"colour", [&] { ball->myMaterial->diffuseColor.setValue(0, 0.9f, 0.2f); }},
      // As a group's batched apply writes: no notification below the root,
      // the root touched once.
      {"position without notification",
       [&] {
         SoSFVec3f &field = ball->myTranslation->translation;
         field.enableNotify(FALSE);
         field.setValue(field.getValue() + SbVec3f(0.6f, 0.3f, 0));
         field.enableNotify(TRUE);
       }},
      {"material replaced",
       [&] {
         SoMaterial *material = new SoMaterial;
         material->diffuseColor.setValue(0.2f, 0.9f, 0.9f);
         body->replaceChild(1, material);
       }},
      {"material that sets more than the diffuse colour",
       [&] { static_cast<SoMaterial *>(body->getChild(1))->emissiveColor.setValue(0.5f, 0, 0); }},
      {"sphere replaced by a larger one of its own",
       [&] {
         SoSphere *sphere = new SoSphere;
         sphere->radius = 0.3f;
         body->replaceChild(2, sphere);
       }},
      {"shape that is not a sphere",
       [&] {
         SoCube *cube = new SoCube;
         cube->width = cube->height = cube->depth = 0.3f;
         body->replaceChild(2, cube);
       }},
      {"trajectories hidden",
       [&] {
         for (Ball *b : balls) b->myTrajectorySwitch->whichChild = SO_SWITCH_NONE;
       }},
      {"one trajectory shown again", [&] { balls[kWithTrajectory]->myTrajectorySwitch->whichChild = 0; }},
      {"shared sphere's radius", [&] { sharedSphere->radius = 0.15f; }},
      {"ball replaced by another",
       [&] {
         Ball *other = balls[kNear + 1];
         fast->replaceChild(kNear + 17, other->myGraph);
         plain->replaceChild(kNear + 17, other->myGraph);
       }},
      {"last balls removed",
       [&] {
         for (int i = 0; i < kBalls / 3; ++i) {
           fast->removeChild(fast->getNumChildren() - 1);
           plain->removeChild(plain->getNumChildren() - 1);
         }
       }},
  };
  render(fast);  // the first frame learns every ball
  for (const Change &change : changes) {
    SCOPED_TRACE(change.name);
    const std::vector<unsigned char> before = render(plain);
    change.apply();
    fast->touch();
    plain->touch();
    const std::vector<unsigned char> expected = render(plain);
    ASSERT_GT(differingPixels(before, expected), 20) << "the change must show";
    EXPECT_LE(differingPixels(expected, render(fast)), 2);
  }
}

// The balls' fields as the group replicates them, with ballRoot's writes
// batched: a position is written without notification and read at every
// frame, anything else must notify its ball so that it is learnt again.
// A colour written quietly was stored but drawn in the old one.
TEST_F(SoBallRootTest, ReplicatedChangesUnderABatchedRootShowInTheNextFrame) {
  ASSERT_NE(SoNetwork::init(), 0) << "the network layer did not start";
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  // The group keeps its reference to this test's root: registrations stay
  // for the whole run.
  group->appendToDict(fast);
  group->setBatchedNotify(fast, TRUE);
  constexpr int kNear = 17;             // at depth 14, in front of the others
  constexpr int kWithTrajectory = 29 * 4;  // red, in view, with points
  auto steps = [](std::initializer_list<int> list) {
    SbIntList path;
    for (int step : list) path.append(step);
    return path;
  };
  struct Change {
    const char *name;
    std::function<void(SbTransaction *)> write;
  };
  const Change changes[] = {
      {"colour",
       [&](SbTransaction *t) {
         transactionWrite(balls[kNear]->myMaterial->diffuseColor, SbString("0 0.9 0.2"), t,
                          fast, steps({kNear, 0, 1}));
       }},
      {"trajectory shown",
       [&](SbTransaction *t) {
         transactionWrite(balls[kWithTrajectory]->myTrajectorySwitch->whichChild,
                          SbString("0"), t, fast, steps({kWithTrajectory, 1}));
       }},
      {"position",
       [&](SbTransaction *t) {
         SoSFVec3f &field = balls[kNear]->myTranslation->translation;
         transactionWrite(field, field.getValue() + SbVec3f(0.6f, 0.3f, 0), t, fast,
                          steps({kNear, 0, 0}));
       }},
  };
  // Other balls' lines run where this one's does: hidden, so it shows.
  for (Ball *ball : balls) ball->myTrajectorySwitch->whichChild = SO_SWITCH_NONE;
  render(fast);  // the first frame learns every ball
  for (const Change &change : changes) {
    SCOPED_TRACE(change.name);
    const std::vector<unsigned char> before = render(plain);
    SbTransaction *transaction = new SbTransaction(group);
    change.write(transaction);
    transaction->schedule();
    ASSERT_EQ(group->process(), SoDistributionGroup::RUNNING);
    const std::vector<unsigned char> expected = render(plain);
    ASSERT_GT(differingPixels(before, expected), 20) << "the change must show";
    EXPECT_LE(differingPixels(expected, render(fast)), 2);
  }
  group->setBatchedNotify(fast, FALSE);
}

TEST_F(SoBallRootTest, HiddenBallsAreNeitherDrawnNorPickedNorBoxed) {
  const int first = 2 * kBalls / 3;
  const int count = kBalls - first;  // the yellow block, the outermost
  SoNodeSensor sensor;
  int notified = 0;
  sensor.setFunction([](void *data, SoSensor *) { ++*static_cast<int *>(data); });
  sensor.setData(&notified);
  sensor.setPriority(0);
  sensor.attach(fast);

  SoGetBoundingBoxAction box(SbViewportRegion(kWidth, kHeight));
  box.apply(fast);
  const SbBox3f whole = box.getBoundingBox();

  fast->setHidden(first, count, TRUE);
  EXPECT_EQ(notified, 1);
  fast->setHidden(first, count, TRUE);
  EXPECT_EQ(notified, 1) << "no change, no notification";
  EXPECT_EQ(fast->getNumChildren(), kBalls) << "hidden balls stay children";
  EXPECT_EQ(fast->findChild(balls[size_t(first)]->myGraph), first);

  // No yellow left in the picture, the other colours still there.
  const std::vector<unsigned char> image = render(fast);
  int yellow = 0, blue = 0;
  for (size_t i = 0; i + 3 < image.size(); i += 4) {
    if (image[i] > 40 && image[i + 1] > 40 && image[i + 2] < 20) ++yellow;
    if (image[i + 2] > 40 && image[i] < 20 && image[i + 1] < 20) ++blue;
  }
  EXPECT_EQ(yellow, 0);
  EXPECT_GT(blue, 100);

  // The bounding box shrinks to what is shown: the yellow block lies
  // outside the others.
  box.apply(fast);
  EXPECT_LT(box.getBoundingBox().getVolume(), whole.getVolume());

  // A ray through a hidden ball hits nothing.
  const SbVec3f hiddenAt = balls[size_t(first + 5)]->myTranslation->translation.getValue();
  SoRayPickAction pick(SbViewportRegion(kWidth, kHeight));
  pick.setRay(hiddenAt + SbVec3f(0, 0, 30), SbVec3f(0, 0, -1));
  pick.apply(fast);
  const SoPickedPoint *picked = pick.getPickedPoint();
  EXPECT_TRUE(picked == nullptr ||
              !picked->getPath()->containsNode(balls[size_t(first + 5)]->myGraph));

  fast->setHidden(first, count, FALSE);
  EXPECT_EQ(notified, 2);
  pick.apply(fast);
  ASSERT_NE(pick.getPickedPoint(), nullptr);
  EXPECT_TRUE(pick.getPickedPoint()->getPath()->containsNode(
      balls[size_t(first + 5)]->myGraph));
  sensor.detach();
}

}  // namespace

namespace {

// A few balls far from the camera, each a pixel or two on screen: with a
// minimum size, each shows as a dot that wide in its material's colour,
// also where its sphere is smaller; hidden balls get none.
TEST_F(SoBallRootTest, MinimumSizeDrawsEachShownBallAsADotOfItsColour) {
  const float dot = 12.0f;
  SoBallRoot *few = new SoBallRoot;
  few->ref();
  struct Case {
    SbColor colour;
    SbVec3f position;
  };
  // At 80 units, one unit is about 4.5 pixels: a sphere covers one.
  const Case cases[] = {
      {SbColor(0.35f, 0.35f, 1.0f), SbVec3f(-20, 0, 0)},
      {SbColor(1.0f, 0.35f, 0.35f), SbVec3f(0, 10, 0)},
      {SbColor(1.0f, 1.0f, 0.35f), SbVec3f(20, -10, 0)},
  };
  std::vector<Ball *> own;
  for (const Case &c : cases) {
    Ball *ball = new Ball;
    own.push_back(ball);
    ball->myMaterial->diffuseColor.setValue(c.colour);
    ball->myTranslation->translation.setValue(c.position);
    few->addChild(ball->myGraph);
  }
  const Eye far{SbVec3f(0, 0, 80), 1.0f};
  // Pixels within a channel step or two of a colour, the sphere's lit shades
  // aside.
  auto pixelsOf = [](const std::vector<unsigned char> &image, const SbColor &c) {
    int count = 0;
    for (size_t i = 0; i + 3 < image.size(); i += 4) {
      bool same = true;
      for (int k = 0; k < 3; ++k)
        same = same && std::abs(int(image[i + size_t(k)]) - int(c[k] * 255.0f + 0.5f)) <= 2;
      count += same ? 1 : 0;
    }
    return count;
  };

  EXPECT_EQ(few->getMinimumPixelSize(), 0.0f);
  const std::vector<unsigned char> small = render(few, far);
  for (const Case &c : cases) EXPECT_LT(pixelsOf(small, c.colour), 10);

  few->setMinimumPixelSize(dot);
  EXPECT_EQ(few->getMinimumPixelSize(), dot);
  few->setHidden(2, 1, TRUE);
  const std::vector<unsigned char> dots = render(few, far);
  if (std::getenv("BALLROOT_IMAGES")) target.saveImage("/tmp/ballroot-dots.png");
  // A disc 12 pixels across covers about 113; its smoothed rim less.
  const int disc = int(3.14159f * dot * dot / 4.0f);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(pixelsOf(dots, cases[i].colour), disc * 2 / 3);
    EXPECT_LT(pixelsOf(dots, cases[i].colour), disc * 3 / 2);
  }
  EXPECT_LT(pixelsOf(dots, cases[2].colour), 10) << "a hidden ball gets no dot";

  // Off again: the picture of the plain balls.
  few->setHidden(2, 1, FALSE);
  few->setMinimumPixelSize(0.0f);
  EXPECT_EQ(differingPixels(render(few, far), small), 0);

  few->unref();
  for (Ball *ball : own) delete ball;
}

}  // namespace
