// Tests of the world scene's first phase: the tree shape, the switch values
// and which machine parts sit under which view.
#include <gtest/gtest.h>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoComplexity.h>
#include <Inventor/nodes/SoCube.h>
#include <Inventor/nodes/SoCylinder.h>
#include <Inventor/nodes/SoDirectionalLight.h>
#include <Inventor/nodes/SoEnvironment.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShapeHints.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/nodes/SoTriangleStripSet.h>

#include "Overlay.h"
#include "World.h"

namespace {

// Checks the scene that buildWorldPhase1 makes against expected node types, field values and
// positions. The fixture initialises Open Inventor once for the suite, then builds a new tree
// before each test and releases it afterwards. The tests reach the tree through shared pointers
// such as sceneRoot and simpleGeometry, and find nodes by child index, so the order in which
// children are added is itself under test.
class WorldPhase1Test : public ::testing::Test {
protected:
  static void SetUpTestSuite() { SoDB::init(); }
  void SetUp() override { buildWorldPhase1(); }
  void TearDown() override {
    // Gives up the one reference that the first test asserts after the build, which lets Open
    // Inventor delete the root; the pointer is then cleared so that it doesn't dangle.
    sceneRoot->unref();
    sceneRoot = nullptr;
  }
};

SoType typeOf(SoNode *node) { return node->getTypeId(); }

// The shape node of a machine part (its last child).
SoNode *shapeOf(SoNode *part) {
  // The cast is unchecked, so a part must be a separator, and it needs at least one child or the
  // index becomes -1.
  SoSeparator *separator = static_cast<SoSeparator *>(part);
  return separator->getChild(separator->getNumChildren() - 1);
}

TEST_F(WorldPhase1Test, RootHoldsCameraLightsAndTheViewSwitch) {
  ASSERT_EQ(sceneRoot->getRefCount(), 1);
  // Fatal on a mismatch, because the lines below index children up to 5.
  ASSERT_EQ(sceneRoot->getNumChildren(), 6);
  EXPECT_EQ(typeOf(sceneRoot->getChild(0)),
            SoPerspectiveCamera::getClassTypeId());
  EXPECT_EQ(typeOf(sceneRoot->getChild(1)), SoEnvironment::getClassTypeId());
  EXPECT_EQ(typeOf(sceneRoot->getChild(2)), SoShapeHints::getClassTypeId());
  EXPECT_EQ(typeOf(sceneRoot->getChild(3)), SoComplexity::getClassTypeId());
  EXPECT_EQ(typeOf(sceneRoot->getChild(4)),
            SoDirectionalLight::getClassTypeId());
  EXPECT_EQ(sceneRoot->getChild(5), viewSwitch);

  SoPerspectiveCamera *camera =
      static_cast<SoPerspectiveCamera *>(sceneRoot->getChild(0));
  EXPECT_EQ(camera->position.getValue(), SbVec3f(0, -5, 20));
  // Aimed at the origin: the view direction runs from the position to it.
  SbVec3f direction;
  // An Open Inventor camera looks down its own negative z axis, so rotating (0, 0, -1) by the
  // orientation gives the view direction in world space.
  camera->orientation.getValue().multVec(SbVec3f(0, 0, -1), direction);
  // Origin minus position: (0, 0, 0) - (0, -5, 20) = (0, 5, -20), about (0, 0.243, -0.970) once
  // normalised.
  SbVec3f expected = SbVec3f(0, 5, -20);
  expected.normalize();
  EXPECT_NEAR((direction - expected).length(), 0.0f, 1e-5f);

  SoEnvironment *environment =
      static_cast<SoEnvironment *>(sceneRoot->getChild(1));
  EXPECT_FLOAT_EQ(environment->ambientIntensity.getValue(), 1.0f);
  SoShapeHints *hints = static_cast<SoShapeHints *>(sceneRoot->getChild(2));
  EXPECT_EQ(hints->vertexOrdering.getValue(),
            int(SoShapeHints::COUNTERCLOCKWISE));
  EXPECT_EQ(hints->shapeType.getValue(), int(SoShapeHints::UNKNOWN_SHAPE_TYPE));
  SoComplexity *complexity =
      static_cast<SoComplexity *>(sceneRoot->getChild(3));
  EXPECT_EQ(complexity->type.getValue(), int(SoComplexity::SCREEN_SPACE));
  EXPECT_FLOAT_EQ(complexity->value.getValue(), 0.1f);
}

TEST_F(WorldPhase1Test, BothViewSwitchesShowTheirGeometry) {
  ASSERT_EQ(viewSwitch->getNumChildren(), 1);
  EXPECT_EQ(viewSwitch->getChild(0), simpleGeometry);
  // Index 0 shows the only child; a switch left at its default, SO_SWITCH_NONE, would draw
  // nothing.
  EXPECT_EQ(viewSwitch->whichChild.getValue(), 0);
  // The detail switch sits inside simpleGeometry, so hiding the simple geometry hides the details
  // too.
  EXPECT_EQ(simpleGeometry->getChild(0), viewDetailSwitch);
  ASSERT_EQ(viewDetailSwitch->getNumChildren(), 1);
  EXPECT_EQ(viewDetailSwitch->getChild(0), detailGeometry);
  EXPECT_EQ(viewDetailSwitch->whichChild.getValue(), 0);
}

TEST_F(WorldPhase1Test, MachinePartsAreSplitBetweenSimpleAndDetail) {
  // simpleGeometry: the detail switch, then parts 1, 2, 8, 9, 13.
  ASSERT_EQ(simpleGeometry->getNumChildren(), 6);
  const SoType simpleShapes[] = {
      SoTriangleStripSet::getClassTypeId(), SoTriangleStripSet::getClassTypeId(),
      SoCylinder::getClassTypeId(), SoCylinder::getClassTypeId(),
      SoCube::getClassTypeId()};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Child 0 is the detail switch, so shape i belongs to child i + 1: i = 2 checks child 3, part
    // 8, a cylinder.
    EXPECT_EQ(typeOf(shapeOf(simpleGeometry->getChild(i + 1))),
              simpleShapes[i]);
  }
  // The lower slab sits at -10.5, the lower disc at -5, the post at 0.
  auto translationOf = [](SoNode *part) {
    // Relies on each part keeping its translation as child 1; the cast doesn't check the type.
    return static_cast<SoTranslation *>(
               static_cast<SoSeparator *>(part)->getChild(1))
        ->translation.getValue();
  };
  EXPECT_EQ(translationOf(simpleGeometry->getChild(3)), SbVec3f(0, -5, 0));
  EXPECT_EQ(translationOf(simpleGeometry->getChild(4)), SbVec3f(0, 0, 0));
  EXPECT_EQ(translationOf(simpleGeometry->getChild(5)), SbVec3f(0, -10.5f, 0));
  // The two walls: the x < 0 electrode first.
  EXPECT_EQ(translationOf(simpleGeometry->getChild(1)),
            SbVec3f(-0.2f, -1.5f, 0.5f));
  EXPECT_EQ(translationOf(simpleGeometry->getChild(2)),
            SbVec3f(0.2f, -1.5f, 0));

  // detailGeometry: parts 3, 4, 5, 6, 7, 10, 11, 12, 14.
  ASSERT_EQ(detailGeometry->getNumChildren(), 9);
  const SbVec3f detailPlaces[] = {
      SbVec3f(-0.2f, 1.5f, 0.5f), SbVec3f(-0.2f, -1.5f, 0.5f),
      SbVec3f(0.2f, 1.5f, 0),     SbVec3f(0.2f, -1.5f, 0),
      SbVec3f(0, 5, 0),           SbVec3f(15, 0, 0),
      SbVec3f(-15, 0, 0),         SbVec3f(0, 10, 0),
      SbVec3f(-15, 0, -5)};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    // No switch comes first here, so the indices match directly: i = 8 is part 14 at (-15, 0, -5).
    EXPECT_EQ(translationOf(detailGeometry->getChild(i)), detailPlaces[i]);
  }
  SoCube *exitPlate = static_cast<SoCube *>(shapeOf(detailGeometry->getChild(8)));
  // Compared with its sign: a plate of height +5 would fail.
  EXPECT_EQ(exitPlate->height.getValue(), -5.0f);
}

}  // namespace
