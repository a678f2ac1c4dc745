// Tests of the accelerator geometry builders: node order, field values and
// the electrode vertex tables.
#include <cmath>

#include <gtest/gtest.h>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoCube.h>
#include <Inventor/nodes/SoCylinder.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/nodes/SoTriangleStripSet.h>

#include "Geometry.h"

namespace {

// Builds single parts of the accelerator model and inspects the resulting Coin nodes in memory,
// without drawing them. SoDB::init() runs once before the first test, because Coin nodes cannot be
// made earlier. A test with one part passes it to hold(), whose reference TearDown() gives back;
// tests that build two parts call ref() and unref() themselves. Children are then fetched by
// position through childAs(), and their fields are compared with expected values worked out in the
// test.
constexpr float kTolerance = 1e-5f;
constexpr double kPi = 3.14159265358979323846;

class GeometryTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { SoDB::init(); }

  // Holds a builder's result for the test and releases it afterwards.
  SoSeparator *hold(SoSeparator *part) {
    EXPECT_EQ(part->getRefCount(), 0) << "builders return unreferenced parts";
    part->ref();
    // There is one slot, so a second hold() in the same test would overwrite the first part and
    // leave it unreleased.
    held = part;
    return part;
  }
  void TearDown() override {
    if (held) held->unref();
  }

  SoSeparator *held = nullptr;
};

template <class T> T *childAs(SoSeparator *root, int index) {
  SoNode *child = root->getChild(index);
  EXPECT_TRUE(child->isOfType(T::getClassTypeId()))
      << "child " << index << " is " << child->getTypeId().getName().getString();
  return static_cast<T *>(child);
}

void expectVec(const SbVec3f &actual, float x, float y, float z) {
  EXPECT_NEAR(actual[0], x, kTolerance);
  EXPECT_NEAR(actual[1], y, kTolerance);
  EXPECT_NEAR(actual[2], z, kTolerance);
}

void expectElectrodeMaterial(SoMaterial *m) {
  // An ASSERT here ends only this helper, not the calling test; it guards the reads of element 0
  // below.
  ASSERT_EQ(m->diffuseColor.getNum(), 1);
  EXPECT_EQ(m->ambientColor[0], SbColor(0.33f, 0.22f, 0.27f));
  EXPECT_EQ(m->diffuseColor[0], SbColor(0.78f, 0.57f, 0.11f));
  EXPECT_EQ(m->specularColor[0], SbColor(0.99f, 0.94f, 0.81f));
  EXPECT_FLOAT_EQ(m->shininess[0], 0.28f);
  EXPECT_FLOAT_EQ(m->transparency[0], 0.5f);
}

TEST_F(GeometryTest, DeeWallZigZagsAlongTheHalfCircle) {
  SoSeparator *wall = hold(createDeeWall(0.0f, 7.0f, 3.0f, 0.2f));
  ASSERT_EQ(wall->getNumChildren(), 4);
  expectElectrodeMaterial(childAs<SoMaterial>(wall, 0));
  expectVec(childAs<SoTranslation>(wall, 1)->translation.getValue(), 0.2f,
            -1.5f, 0.0f);
  SoCoordinate3 *coords = childAs<SoCoordinate3>(wall, 2);
  SoTriangleStripSet *strip = childAs<SoTriangleStripSet>(wall, 3);
  // Thirty angles with two vertices each, at y 0 and y 3. The translation checked above lowers
  // them by half the height, so the wall spans y -1.5 to 1.5.
  ASSERT_EQ(coords->point.getNum(), 60);
  ASSERT_EQ(strip->numVertices.getNum(), 1);
  EXPECT_EQ(strip->numVertices[0], 60);

  expectVec(coords->point[0], 0, 0, 7);
  expectVec(coords->point[1], 0, 3, 7);
  // The last angle is exactly pi: the arc ends on the straight edge.
  EXPECT_EQ(coords->point[58], SbVec3f(0, 0, -7));
  EXPECT_EQ(coords->point[59], SbVec3f(0, 3, -7));
  // The angles step by 6 degrees, so column 28 (vertices 56 and 57) lies at 168 degrees: x = 7 sin
  // 168 = 1.455, z = 7 cos 168 = -6.847. Column 29 sits at 180 rather than 174, which makes the
  // last step 12 degrees wide.
  const double theta28 = 28 * kPi / 30;
  expectVec(coords->point[56], float(7 * std::sin(theta28)), 0,
            float(7 * std::cos(theta28)));
  expectVec(coords->point[57], float(7 * std::sin(theta28)), 3,
            float(7 * std::cos(theta28)));
}

TEST_F(GeometryTest, DeePlateCoversTheHalfDiscFromBothEndsOfTheArc) {
  SoSeparator *plate = hold(createDeePlate(0.0f, 7.0f, 3.0f, 0.2f, 1));
  ASSERT_EQ(plate->getNumChildren(), 4);
  expectElectrodeMaterial(childAs<SoMaterial>(plate, 0));
  SoCoordinate3 *coords = childAs<SoCoordinate3>(plate, 2);
  ASSERT_EQ(coords->point.getNum(), 30);
  EXPECT_EQ(childAs<SoTriangleStripSet>(plate, 3)->numVertices[0], 30);

  // Vertices alternate between the two ends of the arc and close in on its middle: 0 and 1 are the
  // ends, 2 is 6 degrees on from the first, and 29 reaches 90 degrees, where x is the full radius.
  expectVec(coords->point[0], 0, 0, 7);
  expectVec(coords->point[1], 0, 0, -7);
  expectVec(coords->point[2], float(7 * std::sin(kPi / 30)), 0,
            float(7 * std::cos(kPi / 30)));
  expectVec(coords->point[29], 7, 0, 0);
  for (int j = 0; j < 30; ++j) EXPECT_EQ(coords->point[j][1], 0.0f);
}

TEST_F(GeometryTest, PlatesLieFlushWithTheWallEdges) {
  struct Case {
    int top;
    float y;
  } cases[] = {{1, 1.5f}, {0, -1.5f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.top);
    SoSeparator *plate = createDeePlate(0.5f, -6.5f, 3.0f, -0.2f, c.top);
    plate->ref();
    expectVec(childAs<SoTranslation>(plate, 1)->translation.getValue(), -0.2f,
              c.y, 0.5f);
    plate->unref();
  }
}

TEST_F(GeometryTest, NegativeRadiusMirrorsXAndZ) {
  SoSeparator *wall = hold(createDeeWall(0.5f, -6.5f, 3.0f, -0.2f));
  SoCoordinate3 *coords = childAs<SoCoordinate3>(wall, 2);
  expectVec(coords->point[0], 0, 0, -6.5f);
  for (int j = 0; j < 60; ++j) {
    SCOPED_TRACE(j);
    // Zero is allowed because the first and last columns lie on the straight edge.
    EXPECT_LE(coords->point[j][0], 0.0f);
  }
  // Vertex 30 is the lower one of column 15, at 90 degrees, so x is -6.5 and z is 0 within
  // rounding.
  expectVec(coords->point[30], -6.5f * float(std::sin(15 * kPi / 30)), 0,
            -6.5f * float(std::cos(15 * kPi / 30)));
}

TEST_F(GeometryTest, BoxTakesHeightWidthDepthInThatOrderWithTheirSigns) {
  SoSeparator *box =
      hold(createBox(-5, 1, 5, -15, 0, -5, SbColor(0.7f, 0.1f, 0.7f)));
  ASSERT_EQ(box->getNumChildren(), 3);
  SoMaterial *material = childAs<SoMaterial>(box, 0);
  EXPECT_EQ(material->diffuseColor[0], SbColor(0.7f, 0.1f, 0.7f));
  // isDefault() turns false once a field is set, so this shows that the builder leaves both fields
  // alone.
  EXPECT_TRUE(material->ambientColor.isDefault());
  EXPECT_TRUE(material->transparency.isDefault());
  EXPECT_EQ(childAs<SoTranslation>(box, 1)->translation.getValue(),
            SbVec3f(-15, 0, -5));
  SoCube *cube = childAs<SoCube>(box, 2);
  EXPECT_EQ(cube->height.getValue(), -5.0f);
  EXPECT_EQ(cube->width.getValue(), 1.0f);
  EXPECT_EQ(cube->depth.getValue(), 5.0f);
}

TEST_F(GeometryTest, CylinderIsPlacedOnTheYAxis) {
  SoSeparator *cylinder =
      hold(createCylinder(7, 5, -5, SbColor(0.7f, 0.1f, 0.1f)));
  ASSERT_EQ(cylinder->getNumChildren(), 3);
  EXPECT_EQ(childAs<SoMaterial>(cylinder, 0)->diffuseColor[0],
            SbColor(0.7f, 0.1f, 0.1f));
  EXPECT_EQ(childAs<SoTranslation>(cylinder, 1)->translation.getValue(),
            SbVec3f(0, -5, 0));
  SoCylinder *shape = childAs<SoCylinder>(cylinder, 2);
  EXPECT_EQ(shape->radius.getValue(), 7.0f);
  EXPECT_EQ(shape->height.getValue(), 5.0f);
  EXPECT_EQ(shape->parts.getValue(), int(SoCylinder::ALL));
}

TEST_F(GeometryTest, EveryElectrodePartHasItsOwnMaterial) {
  SoSeparator *a = createDeeWall(0, 7, 3, 0.2f);
  SoSeparator *b = createDeePlate(0, 7, 3, 0.2f, 0);
  a->ref();
  b->ref();
  // Compares node addresses: with a shared material, changing one part's colour would recolour the
  // other.
  EXPECT_NE(a->getChild(0), b->getChild(0));
  a->unref();
  b->unref();
}

}  // namespace
