// One particle of the group: its own small sub-graph (a sphere at the
// particle's position and a line tracing its path) and, for the particles
// this computer simulates, the motion through the machine's fields. The
// position is the translation field of myTranslation; it is the only part of
// a ball that the group shares, and it is addressed from ballRoot.
//
// Below the body separator: the sphere (child 2) is one SoSphere node shared
// by every ball. The body and the trajectory's two separators keep no cache
// and do no culling: positions and, during a tick, trajectory points are
// written without notification, as src/network/scene/QuietWrites.h lays
// down for every file that takes part.
// ballRoot is an SoBallRoot, which draws balls of this shape in batches
// (SoBallRoot.h).
#pragma once

#include <cstdint>

#include <Inventor/SbBasic.h>
#include <Inventor/SbTime.h>
#include <Inventor/SbVec3f.h>
#include <Inventor/lists/SbList.h>

class SoCoordinate3;
class SoGroup;
class SoLineSet;
class SoMaterial;
class SoSeparator;
class SoSwitch;
class SoTranslation;

class Ball {
public:
  // Builds the sub-graph, inactive and idle at the origin, with a random
  // velocity (three draws of rand(), x first).
  Ball();
  // Releases the ball's reference to myGraph; a parent still holding it keeps
  // it alive.
  ~Ball();

  // Builds myGraph (the sphere node is shared by all balls); called once,
  // by the constructor.
  void appendSceneGraph();
  // Hangs myGraph as the last child of ballRoot. Must not be active.
  void activate();
  // Removes myGraph from ballRoot. Must be active.
  void deactivate();
  // Puts the ball at the origin by a local field write, no transaction.
  void resetPosition();
  // Lands one of this computer's balls at the origin, idle, as leaving the
  // machine does (a new velocity, the trajectory started again), by local
  // writes only; a position held back is dropped. For a reset of the group.
  void returnToIdle();

  // This computer's view of the position: a position held back if there
  // is one, otherwise including its own latest write not yet applied by
  // the group.
  SbVec3f getPosition();
  // Writes the position to this ball on every computer of the group by one
  // scheduled transaction. Returns the layer's answer (an
  // SbTransaction::ScheduleResult); a position the layer refuses stays
  // held back, so that it is not lost.
  int publishPosition(SbVec3f position);
  // Keeps a new position on this computer only, unpublished: getPosition()
  // answers it and the next step goes on from it. The tick holds back
  // positions while the layer says this computer is behind with sending.
  void holdPosition(SbVec3f position);
  // Whether the position is held back, waiting to be published.
  bool positionHeldBack() const { return heldBack; }
  // Moves the ball over dt simulated seconds in substeps and publishes the
  // new position; returns the layer's answer. Only for this computer's
  // balls in flight.
  int step(SbTime dt, float gapField);

  // step() without its substeps, for stepping many balls side by side
  // (Motion.h). beginStep reads the position and appends the trajectory
  // point; finishStep resets a ball that left the machine (in the substeps
  // or by the tests after them) and publishes the position, or holds it
  // back when publish is false. Returns the layer's answer, SCHEDULED for
  // a position held back.
  SbVec3f beginStep();
  int finishStep(SbVec3f position, bool leftInSubsteps, bool publish = true);

  // For a ball that another computer simulates: adds the position the
  // group applied to it to its path, as step() does for this computer's
  // balls, so that every computer's paths can be shown. A ball back at the
  // origin, or one that jumped inwards (a new launch whose return to the
  // origin this computer did not see), starts its path again. With shown
  // false the path is hidden and forgotten.
  void tracePosition(bool shown);

  // Called with a ball whose path is about to be forgotten because the
  // ball starts again (it left the machine, here or elsewhere); its points
  // are still there. For the program's fading of ended paths; none by
  // default.
  static void setPathEndCallback(void (*callback)(const Ball &ball));

  bool inFlight;                      // stepped by the tick while true
  SoTranslation *myTranslation;       // its translation is the position
  SoMaterial *myMaterial;             // colours the sphere and the trajectory
  SoLineSet *myLineSet;               // the trajectory polyline
  SoCoordinate3 *myCoordinates;       // the trajectory points
  SoSwitch *myTrajectorySwitch;       // shows (0) or hides (-1) the trajectory
  int32_t numPoints;                  // trajectory points stored so far
  SbBool active;                      // myGraph is a child of ballRoot
  SoGroup *myGraph;                   // the sub-graph; one reference held
  float gapSide;                      // +1/-1: side of the gap last seen on
  float inField;                      // 1 while the fields act, 0 once extracted
  float velocity[3];                  // scene units per simulated second

private:
  // myGraph's index among ballRoot's children, found by a search and then
  // checked with one look on every use (ballRoot may hold thousands).
  int indexInBallRoot();
  int childIndexHint = -1;
  // A position not published yet (holdPosition).
  SbVec3f heldPosition;
  bool heldBack = false;

  // Forgets the path; it starts again at start.
  void restartPath(const SbVec3f &start);
  static void (*pathEndCallback)(const Ball &ball);

  // Sends a ball that left the machine back to the origin, idle.
  void resetBall(SbVec3f &position);
  // True while ballRoot's notification is held back with this ball under
  // it: trajectory changes then notify nothing.
  bool trajectoryHeldBack() const;
  void appendTrajectoryPoint(const SbVec3f &point);

  Ball(const Ball &) = delete;
  Ball &operator=(const Ball &) = delete;
};

// The group under which every ball's myGraph hangs, in allBalls order.
// Created and registered with the distribution group by the world scene.
extern SoSeparator *ballRoot;
// Every ball of the group, in computer order (blocks of particleCount); owns
// the balls. Filled by the world scene, emptied at shutdown.
extern SbList<Ball *> allBalls;
// This computer's block of allBalls. Filled by the world scene.
extern SbList<Ball *> localBalls;
// Lets every idle ball of localBalls start with chance 1/10; draws rand()
// only for idle balls.
void launchIdleBalls();
