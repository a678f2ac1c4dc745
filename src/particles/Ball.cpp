// The particle object: its sub-graph, its motion through the machine's fields
// and the publication of its position to the group.
//
// Numbers are stored as floats; every formula is evaluated left to right in
// double precision and rounded to float where it is stored, so that every
// computer of a group computes the same paths.
#include "Ball.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <Inventor/lists/SbIntList.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoDrawStyle.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoLineSet.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSphere.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>

#include "HeldNotification.h"
#include "MotionModel.h"
#include "Parameters.h"
#include "SoNetwork.h"

SoSeparator *ballRoot = nullptr;
SbList<Ball *> allBalls;
SbList<Ball *> localBalls;

namespace {

// Programming errors stop the program in every build type, naming the check,
// this file and the line.
[[noreturn]] void assertionFailed(const char *text, int line) {
  std::printf("Assertion failed: %s, file Ball, line %d\n", text, line);
  std::fflush(stdout);
  std::abort();
}

#define BALL_ASSERT_TEXT(condition, text) \
  ((condition) ? (void)0 : assertionFailed(text, __LINE__))
#define BALL_ASSERT(condition, message) \
  BALL_ASSERT_TEXT(condition, #condition " && \"" message "\"")

using namespace motion;

// The sphere of every ball: one node with many parents, so its geometry
// (and what ballRoot compiles from it) is made once, not once per ball.
// Never released: it outlives every ball.
SoSphere *sharedSphere() {
  static SoSphere *sphere = [] {
    SoSphere *node = new SoSphere;
    node->radius.setValue(0.1f);
    node->ref();
    return node;
  }();
  return sphere;
}

// A trajectory separator: no render or bounding-box cache, no culling
// (which would need the bounding box at every traversal), as the body.
void uncached(SoSeparator *separator) {
  separator->renderCaching = SoSeparator::OFF;
  separator->boundingBoxCaching = SoSeparator::OFF;
  separator->renderCulling = SoSeparator::OFF;
  separator->pickCulling = SoSeparator::OFF;
}

// One velocity component of a new or reset ball: -0.2 to 0.196 in steps of
// 0.004.
float randomVelocityComponent() {
  return static_cast<float>((std::rand() % 100 - 50) / 250.0);
}

}  // namespace

// The clamp is done before the conversion so no tick length can overflow it.
int motion::substepCount(double t) {
  const double wanted = substepRate * t * speed;
  if (!(wanted >= fewestSubsteps)) return fewestSubsteps;
  if (wanted > mostSubsteps) return mostSubsteps;
  return static_cast<int>(wanted);
}

Ball::Ball()
    : inFlight(false),
      myTranslation(nullptr),
      myMaterial(nullptr),
      myLineSet(nullptr),
      myCoordinates(nullptr),
      myTrajectorySwitch(nullptr),
      numPoints(0),
      active(FALSE),
      myGraph(nullptr),
      gapSide(1.0f),
      inField(1.0f),
      velocity{0.0f, 0.0f, 0.0f} {
  appendSceneGraph();
  // Separate statements: the draws must happen in the order x, y, z.
  velocity[0] = randomVelocityComponent();
  velocity[1] = randomVelocityComponent();
  velocity[2] = randomVelocityComponent();
  gapSide = 1.0f;
  inField = 1.0f;
}

Ball::~Ball() {
  if (myGraph) myGraph->unref();
}

void Ball::appendSceneGraph() {
  myGraph = new SoGroup;
  myGraph->ref();

  SoSeparator *body = new SoSeparator;
  // The group writes the position without notifying the body
  // (src/network/scene/QuietWrites.h), so the body must keep no cache that
  // depends on it; a ball that moves every tick gains nothing from caching
  // anyway.
  body->renderCaching = SoSeparator::OFF;
  body->boundingBoxCaching = SoSeparator::OFF;
  body->renderCulling = SoSeparator::OFF;
  body->pickCulling = SoSeparator::OFF;
  myGraph->addChild(body);
  myTranslation = new SoTranslation;
  body->addChild(myTranslation);
  myMaterial = new SoMaterial;
  myMaterial->diffuseColor.setValue(0.0f, 0.0f, 0.5f);
  body->addChild(myMaterial);
  body->addChild(sharedSphere());

  // The trajectory sits outside the body so its points stay in scene
  // coordinates, unaffected by the ball's translation. Its two separators
  // keep no caches either: during a tick a point is appended without
  // telling them (appendTrajectoryPoint), and a line that grows every tick
  // would rebuild a cache every frame.
  SoSeparator *lines = new SoSeparator;
  uncached(lines);
  SoDrawStyle *drawStyle = new SoDrawStyle;
  drawStyle->lineWidth.setValue(4.0f);
  lines->addChild(drawStyle);
  myCoordinates = new SoCoordinate3;
  numPoints = 0;
  myCoordinates->point.set1Value(numPoints, myTranslation->translation.getValue());
  numPoints++;
  lines->addChild(myCoordinates);
  myLineSet = new SoLineSet;
  myLineSet->numVertices.setValue(myCoordinates->point.getNum());
  lines->addChild(myLineSet);

  SoSeparator *trajectory = new SoSeparator;
  uncached(trajectory);
  SoTranslation *origin = new SoTranslation;
  origin->translation.setValue(0.0f, 0.0f, 0.0f);
  trajectory->addChild(origin);
  trajectory->addChild(myMaterial);
  trajectory->addChild(lines);

  myTrajectorySwitch = new SoSwitch;
  myTrajectorySwitch->addChild(trajectory);
  myTrajectorySwitch->whichChild.setValue(trajectoryChild);
  myGraph->addChild(myTrajectorySwitch);
}

void Ball::activate() {
  BALL_ASSERT(active == FALSE, "Activating already active ball.");
  ballRoot->addChild(myGraph);
  active = TRUE;
}

void Ball::deactivate() {
  BALL_ASSERT(active == TRUE, "Deactivating already non-active ball.");
  const int index = ballRoot->findChild(myGraph);
  BALL_ASSERT_TEXT(index != -1, "false");
  ballRoot->removeChild(index);
  active = FALSE;
}

void Ball::resetPosition() {
  heldBack = false;
  myTranslation->translation.setValue(0.0f, 0.0f, 0.0f);
}

void Ball::returnToIdle() {
  if (inFlight) {
    SbVec3f origin;
    resetBall(origin);
  }
  resetPosition();
}

SbVec3f Ball::getPosition() {
  BALL_ASSERT(myGraph != nullptr, "Call appendSceneGraph() first.");
  if (heldBack) return heldPosition;
  return getCveValue(myTranslation->translation, -2, 1);
}

void Ball::holdPosition(SbVec3f position) {
  heldPosition = position;
  heldBack = true;
}

int Ball::publishPosition(SbVec3f position) {
  BALL_ASSERT(myGraph != nullptr, "Call appendSceneGraph() first.");
  SbTransaction *transaction = new SbTransaction();

  // ballRoot -> myGraph -> body -> myTranslation, the same path on every
  // computer since every computer builds ballRoot alike.
  const int index = indexInBallRoot();
  BALL_ASSERT_TEXT(index != -1, "ballRoot->findChild(myGraph) != -1");
  SbIntList path;
  path.append(index);
  path.append(0);
  path.append(0);

  transactionRead(myTranslation->translation, -2, transaction, ballRoot, path, 1);
  transactionWrite(myTranslation->translation, position, transaction, ballRoot,
                   path);
  // The group owns the transaction from here on.
  const int answer = transaction->schedule();
  if (answer == SbTransaction::NOT_SCHEDULED)
    holdPosition(position);
  else
    heldBack = false;
  return answer;
}

int Ball::indexInBallRoot() {
  if (!ballRoot) return -1;
  if (childIndexHint >= 0 && childIndexHint < ballRoot->getNumChildren() &&
      ballRoot->getChild(childIndexHint) == myGraph) {
    return childIndexHint;
  }
  childIndexHint = ballRoot->findChild(myGraph);
  return childIndexHint;
}

bool Ball::trajectoryHeldBack() const {
  return active && vnet::HeldNotification::isHeld(ballRoot);
}

void Ball::appendTrajectoryPoint(const SbVec3f &point) {
  // The count is set first and quietly: the change of the coordinates,
  // which follows, gives them a new node id, and every cache of the line
  // (its bounding box, anything kept for its vertices) is tied to that id;
  // a second notification would only double the cost of every step.
  const int count = std::max(myCoordinates->point.getNum(), numPoints + 1);
  const SbBool notifying = myLineSet->numVertices.enableNotify(FALSE);
  myLineSet->numVertices.set1Value(0, count);
  myLineSet->numVertices.enableNotify(notifying);
  // While ballRoot's notification is held back (the tick), nothing is
  // notified: see src/network/scene/QuietWrites.h for who touches what.
  vnet::HeldNotification::QuietChange change(myCoordinates, myCoordinates->point,
                                            trajectoryHeldBack());
  myCoordinates->point.set1Value(numPoints, point);
  numPoints++;
}

SbVec3f Ball::beginStep() {
  BALL_ASSERT(myGraph != nullptr, "Call appendSceneGraph() first.");
  const SbVec3f p = getPosition();
  // Writing an unchanged value would still notify the whole scene.
  if (myTrajectorySwitch->whichChild.getValue() != trajectoryChild)
    myTrajectorySwitch->whichChild.setValue(trajectoryChild);
  appendTrajectoryPoint(p);  // the same view of the position, read once
  return p;
}

int Ball::finishStep(SbVec3f p, bool leftInSubsteps, bool publish) {
  // After a reset inside the substeps none of these holds: p is the origin.
  if (leftInSubsteps) resetBall(p);
  const double radius =
      std::sqrt(static_cast<double>(p[0]) * p[0] + static_cast<double>(p[2]) * p[2]);
  if ((radius >= outerRadiusNegative && p[0] <= 0.0f && inField != 0.0f) ||
      (radius >= outerRadiusPositive && p[0] > 0.0f && inField != 0.0f) ||
      p[1] < -halfHeight || p[1] > halfHeight) {
    resetBall(p);
  }

  if (publish) return publishPosition(p);
  holdPosition(p);
  return SbTransaction::SCHEDULED;
}

int Ball::step(SbTime dt, float gapField) {
  SbVec3f p = beginStep();
  const float t = static_cast<float>(dt.getValue());
  bool crossedThisStep = false;
  bool left = false;
  const int numSubsteps = substepCount(t);

  const double B = magneticField;
  for (int i = 0; i < numSubsteps; i++) {
    const double vx = velocity[0];
    const double vy = velocity[1];
    const double vz = velocity[2];

    float kick = 0.0f;
    // On the gap plane (x = 0) the test holds whichever side was last seen.
    if (!(p[0] * static_cast<double>(gapSide) > 0.0) && !crossedThisStep) {
      gapSide = -gapSide;
      crossedThisStep = true;
      kick = static_cast<float>(impulseFactor * gapField);
    }

    // The field along y turns the velocity in the x-z plane; the impulse
    // along x is not scaled by the substep's length.
    const float dx =
        static_cast<float>(vz * B * charge / mass * t / numSubsteps + kick);
    const float dy = 0.0f;
    const float dz =
        static_cast<float>(-(vx * B * charge / mass * t / numSubsteps));

    // The crossing may have been counted in an earlier substep of this step.
    if (p[2] < extractionDepth && crossedThisStep) inField = 0.0f;

    if (inField == 1.0f) {
      p[0] = static_cast<float>((dx * static_cast<double>(t) / numSubsteps + p[0]) +
                                t * vx / numSubsteps);
      p[1] = static_cast<float>((dy * static_cast<double>(t) / numSubsteps + p[1]) +
                                t * vy / numSubsteps);
      p[2] = static_cast<float>((dz * static_cast<double>(t) / numSubsteps + p[2]) +
                                t * vz / numSubsteps);
      velocity[0] = static_cast<float>(vx + dx);
      velocity[1] = static_cast<float>(vy + dy);
      velocity[2] = static_cast<float>(vz + dz);
    } else {
      // Extracted: straight on, untouched by either field.
      p[0] = static_cast<float>(t * vx / numSubsteps + p[0]);
      p[1] = static_cast<float>(t * vy / numSubsteps + p[1]);
      p[2] = static_cast<float>(t * vz / numSubsteps + p[2]);
    }

    const double radius =
        std::sqrt(static_cast<double>(p[0]) * p[0] + static_cast<double>(p[2]) * p[2]);
    if (p[0] < beamExit || (radius >= outerRadiusPositive && p[0] > 0.0f)) {
      left = true;
      break;
    }
  }

  return finishStep(p, left);
}

void (*Ball::pathEndCallback)(const Ball &) = nullptr;

void Ball::setPathEndCallback(void (*callback)(const Ball &ball)) {
  pathEndCallback = callback;
}

void Ball::restartPath(const SbVec3f &start) {
  {
    vnet::HeldNotification::QuietChange change(myCoordinates, myCoordinates->point,
                                              trajectoryHeldBack());
    myCoordinates->point.deleteValues(0, numPoints);
  }
  numPoints = 0;
  appendTrajectoryPoint(start);
}

void Ball::tracePosition(bool shown) {
  const int which = shown ? trajectoryChild : -1;
  // Writing an unchanged value would still notify the whole scene.
  if (myTrajectorySwitch->whichChild.getValue() != which)
    myTrajectorySwitch->whichChild.setValue(which);
  const SbVec3f origin(0.0f, 0.0f, 0.0f);
  if (!shown) {
    if (numPoints > 1) restartPath(origin);
    return;
  }
  const SbVec3f p = myTranslation->translation.getValue();
  const SbVec3f last = numPoints > 0 ? myCoordinates->point[numPoints - 1] : origin;
  if (numPoints > 0 && p == last) return;
  // A path only grows outwards (a spiral, then a straight flight); a step
  // inwards by more than this is a new launch.
  constexpr double NEW_LAUNCH_JUMP = 1.0;
  const auto radius = [](const SbVec3f &v) {
    return std::sqrt(double(v[0]) * v[0] + double(v[2]) * v[2]);
  };
  if (numPoints <= 1) {
    // Traced from the middle of a flight (the look was just turned on, or
    // this computer came late): the path starts where the ball is.
    restartPath(radius(p) > NEW_LAUNCH_JUMP ? p : origin);
    if (p != origin && radius(p) <= NEW_LAUNCH_JUMP) appendTrajectoryPoint(p);
    return;
  }
  if (p == origin || radius(p) < radius(last) - NEW_LAUNCH_JUMP) {
    if (pathEndCallback) pathEndCallback(*this);
    restartPath(origin);
    if (p != origin) appendTrajectoryPoint(p);
    return;
  }
  appendTrajectoryPoint(p);
}

void Ball::resetBall(SbVec3f &position) {
  inFlight = false;
  position.setValue(0.0f, 0.0f, 0.0f);
  velocity[0] = randomVelocityComponent();
  velocity[1] = randomVelocityComponent();
  velocity[2] = randomVelocityComponent();
  gapSide = 1.0f;
  inField = 1.0f;

  if (numPoints > 1 && pathEndCallback) pathEndCallback(*this);
  {
    vnet::HeldNotification::QuietChange change(myCoordinates, myCoordinates->point,
                                            trajectoryHeldBack());
    myCoordinates->point.deleteValues(0, numPoints);
  }
  numPoints = 0;
  appendTrajectoryPoint(SbVec3f(0.0f, 0.0f, 0.0f));

  localParticles--;
}

void launchIdleBalls() {
  for (int i = 0; i < localBalls.getLength(); i++) {
    Ball *ball = localBalls[i];
    if (ball->inFlight) continue;
    if (std::rand() % 10 == 0) {
      ball->inFlight = true;
      localParticles++;
    }
  }
}
