// Tests of the particle object: its sub-graph, activation, ownership and
// the assertions that guard the calling order.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include <Inventor/SbColor.h>
#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoDrawStyle.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoLineSet.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSphere.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include "BallTestSupport.h"

namespace {

const SbVec3f origin(0.0f, 0.0f, 0.0f);
const SbColor darkBlue(0.0f, 0.0f, 0.5f);

// Returns null both when the index is past the end and when the child has another type, so callers
// assert the result before using it. A child of a class derived from T is accepted too. The parent
// is cast without a check: it must be a non-null SoGroup, and the index must not be negative.
template <class T>
T *childAs(SoNode *parent, int index) {
  SoGroup *group = static_cast<SoGroup *>(parent);
  if (index >= group->getNumChildren()) return nullptr;
  SoNode *child = group->getChild(index);
  return child->isOfType(T::getClassTypeId()) ? static_cast<T *>(child) : nullptr;
}

// Counts how often a node was destroyed, through a sensor's delete callback.
struct DeletionWatch {
  // The sensor keeps this object's address as callback data, so a watch must stay where it was
  // built. Attaching takes no reference to the node, so watching does not keep the node alive or
  // change the counts under test.
  explicit DeletionWatch(SoNode *node) : sensor() {
    sensor.setDeleteCallback(&DeletionWatch::deleted, this);
    sensor.attach(node);
  }
  // Static because Coin calls a plain function pointer; the watch comes back through the data
  // argument.
  static void deleted(void *data, SoSensor *) {
    static_cast<DeletionWatch *>(data)->count++;
  }
  SoNodeSensor sensor;
  int count = 0;
};

}  // namespace

using BallTest = BallFixture;

TEST_F(BallTest, ConstructionBuildsTheSubGraphWithEveryNodeInOrder) {
  Ball ball;

  EXPECT_FALSE(ball.inFlight);
  EXPECT_EQ(ball.active, FALSE);
  EXPECT_EQ(ball.gapSide, 1.0f);
  EXPECT_EQ(ball.inField, 1.0f);
  EXPECT_EQ(ball.numPoints, 1);

  SoGroup *graph = ball.myGraph;
  ASSERT_NE(graph, nullptr);
  // Compares the exact type. isOfType would also accept an SoSeparator, which derives from
  // SoGroup.
  EXPECT_EQ(graph->getTypeId(), SoGroup::getClassTypeId());
  EXPECT_EQ(graph->getRefCount(), 1) << "the ball holds exactly one reference";
  ASSERT_EQ(graph->getNumChildren(), 2);

  SoSeparator *body = childAs<SoSeparator>(graph, 0);
  ASSERT_NE(body, nullptr);
  // Order matters here: a translation or material affects only the siblings traversed after it, so
  // both must come before the sphere.
  ASSERT_EQ(body->getNumChildren(), 3);
  EXPECT_EQ(body->getChild(0), ball.myTranslation);
  EXPECT_EQ(ball.myTranslation->translation.getValue(), origin);
  EXPECT_EQ(body->getChild(1), ball.myMaterial);
  ASSERT_EQ(ball.myMaterial->diffuseColor.getNum(), 1);
  EXPECT_EQ(ball.myMaterial->diffuseColor[0], darkBlue);
  SoSphere *sphere = childAs<SoSphere>(body, 2);
  ASSERT_NE(sphere, nullptr);
  EXPECT_EQ(sphere->radius.getValue(), 0.1f);

  SoSwitch *trajectorySwitch = childAs<SoSwitch>(graph, 1);
  ASSERT_EQ(trajectorySwitch, ball.myTrajectorySwitch);
  ASSERT_EQ(trajectorySwitch->getNumChildren(), 1);
  SoSeparator *trajectory = childAs<SoSeparator>(trajectorySwitch, 0);
  ASSERT_NE(trajectory, nullptr);
  ASSERT_EQ(trajectory->getNumChildren(), 3);
  SoTranslation *trajectoryOffset = childAs<SoTranslation>(trajectory, 0);
  ASSERT_NE(trajectoryOffset, nullptr);
  // The trajectory needs a translation node of its own. Sharing the ball's would shift the
  // recorded points along with the ball.
  EXPECT_NE(trajectoryOffset, ball.myTranslation);
  EXPECT_EQ(trajectoryOffset->translation.getValue(), origin);
  EXPECT_EQ(trajectory->getChild(1), ball.myMaterial) << "one material, two parents";

  SoSeparator *lines = childAs<SoSeparator>(trajectory, 2);
  ASSERT_NE(lines, nullptr);
  ASSERT_EQ(lines->getNumChildren(), 3);
  SoDrawStyle *drawStyle = childAs<SoDrawStyle>(lines, 0);
  ASSERT_NE(drawStyle, nullptr);
  EXPECT_EQ(drawStyle->lineWidth.getValue(), 4.0f);
  EXPECT_EQ(lines->getChild(1), ball.myCoordinates);
  ASSERT_EQ(ball.myCoordinates->point.getNum(), 1);
  EXPECT_EQ(ball.myCoordinates->point[0], origin);
  EXPECT_EQ(lines->getChild(2), ball.myLineSet);
  ASSERT_EQ(ball.myLineSet->numVertices.getNum(), 1);
  EXPECT_EQ(ball.myLineSet->numVertices[0], 1);
}

TEST_F(BallTest, ConstructorDrawsTheVelocityInTheOrderXYZ) {
  const unsigned seed = 1234;
  std::srand(seed);
  float expected[3];
  // This must repeat the constructor's formula and its order of draws. rand() % 100 gives 0 to 99,
  // so the results run from -50 / 250 = -0.2 to 49 / 250 = 0.196, the bounds checked below.
  // Seeding again afterwards lets the constructor draw the same three numbers.
  for (float &component : expected) component = (std::rand() % 100 - 50) / 250.0;
  std::srand(seed);

  Ball ball;

  for (int axis = 0; axis < 3; axis++) {
    SCOPED_TRACE(axis);
    EXPECT_EQ(ball.velocity[axis], expected[axis]);
    EXPECT_GE(ball.velocity[axis], -0.2f);
    EXPECT_LE(ball.velocity[axis], 0.196f);
  }
}

TEST_F(BallTest, TrajectoryVisibilityIsTakenFromTrajectoryChildAtBuild) {
  for (int child : {-1, 0}) {
    SCOPED_TRACE(child);
    // Set before the ball is built, because the constructor reads it. -1 makes an SoSwitch
    // traverse none of its children, 0 only the first.
    trajectoryChild = child;
    Ball ball;
    EXPECT_EQ(ball.myTrajectorySwitch->whichChild.getValue(), child);
    // Later changes reach only balls that are stepped.
    trajectoryChild = child == 0 ? -1 : 0;
    EXPECT_EQ(ball.myTrajectorySwitch->whichChild.getValue(), child);
  }
}

TEST_F(BallTest, OneMaterialColoursBothSphereAndTrajectory) {
  // With the switch at -1 the action would never reach the line set, and seen.line would stay
  // empty.
  trajectoryChild = 0;
  Ball ball;
  const SbColor red(0.5f, 0.0f, 0.0f);
  ball.myMaterial->diffuseColor.setValue(red);

  struct Seen {
    std::vector<SbColor> sphere, line;
  } seen;
  // The lambda captures nothing, so that it converts to the function pointer Coin expects; the
  // results travel through the data pointer instead. It reads the material from the traversal
  // state, which shows the colour in force at the shape and not just the node's field.
  auto record = [](void *data, SoCallbackAction *action,
                   const SoNode *node) -> SoCallbackAction::Response {
    SbColor ambient, diffuse, specular, emission;
    float shininess, transparency;
    action->getMaterial(ambient, diffuse, specular, emission, shininess, transparency);
    Seen *s = static_cast<Seen *>(data);
    (node->isOfType(SoSphere::getClassTypeId()) ? s->sphere : s->line).push_back(diffuse);
    return SoCallbackAction::CONTINUE;
  };
  SoCallbackAction action;
  action.addPreCallback(SoSphere::getClassTypeId(), record, &seen);
  action.addPreCallback(SoLineSet::getClassTypeId(), record, &seen);
  action.apply(ball.myGraph);

  ASSERT_EQ(seen.sphere.size(), 1u);
  ASSERT_EQ(seen.line.size(), 1u);
  EXPECT_EQ(seen.sphere[0], red);
  EXPECT_EQ(seen.line[0], red);
}

TEST_F(BallTest, ResetPositionWritesTheOriginLocallyAtOnce) {
  Ball *ball = makeActiveBall();
  // Moves the ball off the origin first; otherwise a reset that did nothing would pass.
  ball->myTranslation->translation.setValue(1.0f, 2.0f, 3.0f);

  ball->resetPosition();

  // No transaction: the field holds the origin before the group processes.
  EXPECT_EQ(ball->myTranslation->translation.getValue(), origin);
  EXPECT_EQ(ball->getPosition(), origin);
}

TEST_F(BallTest, ActivateAppendsLastAndDeactivateRemovesFromAnyIndex) {
  Ball *first = makeActiveBall();
  Ball *second = makeActiveBall();
  Ball *third = makeActiveBall();
  EXPECT_EQ(first->active, TRUE);
  EXPECT_EQ(ballRoot->findChild(first->myGraph), 0);
  EXPECT_EQ(ballRoot->findChild(second->myGraph), 1);
  EXPECT_EQ(ballRoot->findChild(third->myGraph), 2);

  second->deactivate();

  EXPECT_EQ(second->active, FALSE);
  ASSERT_EQ(ballRoot->getNumChildren(), 2);
  EXPECT_EQ(ballRoot->getChild(0), first->myGraph);
  // Removing the middle child moves the third from index 2 to 1, so a ball's index holds only
  // until an earlier one is deactivated.
  EXPECT_EQ(ballRoot->getChild(1), third->myGraph);
  EXPECT_EQ(second->myGraph->getRefCount(), 1) << "only the ball's reference is left";

  second->activate();
  // Reactivation appends at the end instead of restoring the old index 1.
  EXPECT_EQ(ballRoot->findChild(second->myGraph), 2);
}

TEST_F(BallTest, AnInactiveBallAloneKeepsItsSubGraphAlive) {
  // Not made with makeActiveBall, which would add it to allBalls and have TearDown delete it a
  // second time.
  Ball *ball = new Ball;
  DeletionWatch watch(ball->myGraph);
  EXPECT_EQ(ballRoot->getNumChildren(), 0);

  delete ball;

  EXPECT_EQ(watch.count, 1) << "deleting the ball destroys its sub-graph";
}

TEST_F(BallTest, DeletingAnActiveBallLeavesItsSubGraphWithBallRoot) {
  Ball *ball = new Ball;
  ball->activate();
  // Kept in a local because the ball's own pointer is gone after the delete, while ballRoot's
  // reference keeps the graph alive.
  SoGroup *graph = ball->myGraph;
  DeletionWatch watch(graph);

  delete ball;

  EXPECT_EQ(watch.count, 0);
  ASSERT_EQ(ballRoot->getNumChildren(), 1);
  EXPECT_EQ(ballRoot->getChild(0), graph);
  EXPECT_EQ(graph->getRefCount(), 1);

  // Drops the last reference, so graph dangles from here on.
  ballRoot->removeAllChildren();
  EXPECT_EQ(watch.count, 1);
}

// Positions are addressed by the child index under ballRoot, so every
// computer must hang the balls in allBalls order.
TEST_F(BallTest, EveryComputerHangsTheGroupsBallsInListOrder) {
  const int computers = 2;
  const int perComputer = 3;
  for (int thisComputer = 0; thisComputer < computers; thisComputer++) {
    SCOPED_TRACE(thisComputer);
    // Each computer is played in turn within this one process. A fresh root makes its child
    // indices start at 0.
    SoSeparator *root = new SoSeparator;
    root->ref();
    ballRoot = root;

    for (int k = 0; k < computers * perComputer; k++) makeActiveBall();
    // Takes this computer's block of the list: with three balls each, computer 1 gets allBalls 3,
    // 4 and 5.
    for (int j = 0; j < perComputer; j++)
      localBalls.append(allBalls[thisComputer * perComputer + j]);

    ASSERT_EQ(allBalls.getLength(), computers * perComputer);
    ASSERT_EQ(root->getNumChildren(), computers * perComputer);
    for (int k = 0; k < allBalls.getLength(); k++)
      EXPECT_EQ(root->findChild(allBalls[k]->myGraph), k);
    ASSERT_EQ(localBalls.getLength(), perComputer);
    for (int j = 0; j < perComputer; j++)
      EXPECT_EQ(localBalls[j], allBalls[thisComputer * perComputer + j]);

    // localBalls only borrows pointers that allBalls owns, so it is emptied before the balls are
    // deleted. Emptying allBalls afterwards keeps TearDown from deleting them again.
    localBalls.truncate(0);
    for (int k = 0; k < allBalls.getLength(); k++) delete allBalls[k];
    allBalls.truncate(0);
    // The balls were deleted while active, so their sub-graphs live on under this root until its
    // last reference goes.
    root->unref();
    ballRoot = sharedRoot;
  }
}

// A failed check reports its text on standard output and aborts; the death
// test sees only standard error, so the child sends one to the other.
TEST_F(BallTest, CallingOrderChecksStopTheProgramWithTheirText) {
  // In this style the child process runs the test binary again up to the death statement, instead
  // of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *name;
    std::function<void(Ball &)> misuse;
    // A regular expression, hence the escaped dots and parentheses.
    const char *report;
  };
  const Case cases[] = {
      {"activate twice", [](Ball &b) { b.activate(); b.activate(); },
       "Activating already active ball\\."},
      {"deactivate inactive", [](Ball &b) { b.deactivate(); },
       "Deactivating already non-active ball\\."},
      {"deactivate when gone from ballRoot",
       [](Ball &b) { b.activate(); ballRoot->removeAllChildren(); b.deactivate(); },
       "false"},
      {"getPosition without graph", [](Ball &b) { b.myGraph = nullptr; b.getPosition(); },
       "Call appendSceneGraph\\(\\) first\\."},
      {"publishPosition without graph",
       [](Ball &b) { b.myGraph = nullptr; b.publishPosition(origin); },
       "Call appendSceneGraph\\(\\) first\\."},
      {"step without graph",
       [](Ball &b) { b.myGraph = nullptr; b.step(SbTime(0.1), 0.0f); },
       "Call appendSceneGraph\\(\\) first\\."},
      {"publishPosition of an inactive ball", [](Ball &b) { b.publishPosition(origin); },
       "ballRoot->findChild\\(myGraph\\) != -1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs only in the child process, so emptying ballRoot or clearing myGraph there
    // leaves the parent's scene untouched for the next case. The optional group in the pattern
    // lets a report match either a bare condition, such as false, or a quoted text joined to a
    // condition by &&.
    EXPECT_DEATH(
        {
          dup2(2, 1);
          Ball *ball = new Ball;
          c.misuse(*ball);
        },
        std::string("Assertion failed: (.* && \")?") + c.report + "\"?, file Ball, line [0-9]+");
  }
}
