// Builders of the accelerator's parts: the two D-shaped electrodes (curved
// wall, top and bottom plate), discs, the central post, pillars, slabs and
// the plate at the beam exit.
#include "Geometry.h"

#include <cmath>

#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoCube.h>
#include <Inventor/nodes/SoCylinder.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/nodes/SoTriangleStripSet.h>

namespace {

constexpr int NUM_ANGLES = 30;
constexpr int WALL_POINTS = 2 * NUM_ANGLES;
constexpr int PLATE_POINTS = NUM_ANGLES;
constexpr double ANGLE_STEP = 0.10471975511965977;  // pi / 30

// Sines and cosines of the electrode's half circle: k * pi/30 for k < 29,
// and exactly pi for the last angle, so the arc closes on the straight edge
// (the last step is twice as wide as the others).
struct AngleTable {
  float sine[NUM_ANGLES];
  float cosine[NUM_ANGLES];

  AngleTable() {
    for (int k = 0; k < NUM_ANGLES - 1; ++k) {
      sine[k] = float(std::sin(k * ANGLE_STEP));
      cosine[k] = float(std::cos(k * ANGLE_STEP));
    }
    sine[NUM_ANGLES - 1] = 0.0f;
    cosine[NUM_ANGLES - 1] = -1.0f;
  }
};

const AngleTable &angles() {
  static const AngleTable table;
  return table;
}

SoMaterial *createDeeMaterial() {
  SoMaterial *material = new SoMaterial;
  material->ambientColor.setValue(0.33f, 0.22f, 0.27f);
  material->diffuseColor.setValue(0.78f, 0.57f, 0.11f);
  material->specularColor.setValue(0.99f, 0.94f, 0.81f);
  material->shininess.setValue(0.28f);
  material->transparency.setValue(0.5f);
  return material;
}

SoMaterial *createColourMaterial(const SbColor &colour) {
  SoMaterial *material = new SoMaterial;
  material->diffuseColor.setValue(colour);
  return material;
}

SoSeparator *createStripPart(const SbVec3f &offset, const SbVec3f *points,
                             int numPoints) {
  SoSeparator *root = new SoSeparator;
  root->addChild(createDeeMaterial());

  SoTranslation *translation = new SoTranslation;
  translation->translation.setValue(offset);
  root->addChild(translation);

  SoCoordinate3 *coordinates = new SoCoordinate3;
  coordinates->point.setValues(0, numPoints, points);
  root->addChild(coordinates);

  SoTriangleStripSet *strip = new SoTriangleStripSet;
  strip->numVertices.setValue(numPoints);
  root->addChild(strip);
  return root;
}

}  // namespace

SoSeparator *createDeeWall(float zOffset, float radius, float height,
                           float xOffset) {
  const AngleTable &table = angles();
  SbVec3f points[WALL_POINTS];
  for (int j = 0; j < WALL_POINTS; ++j) {
    const int k = j / 2;
    points[j].setValue(radius * table.sine[k], float(j % 2) * height,
                       radius * table.cosine[k]);
  }
  return createStripPart(SbVec3f(xOffset, -height / 2, zOffset), points,
                         WALL_POINTS);
}

SoSeparator *createDeePlate(float zOffset, float radius, float height,
                            float xOffset, int top) {
  // The strip zig-zags across the half disc between the two ends of the
  // arc: angle indices 0, 29, 1, 28, ..., 14, 15.
  const AngleTable &table = angles();
  SbVec3f points[PLATE_POINTS];
  for (int j = 0; j < PLATE_POINTS; ++j) {
    const int k = (j % 2 == 0) ? (j + 1) / 2 : NUM_ANGLES - (j + 1) / 2;
    points[j].setValue(radius * table.sine[k], 0.0f,
                       radius * table.cosine[k]);
  }
  return createStripPart(
      SbVec3f(xOffset, -height / 2 + float(top) * height, zOffset), points,
      PLATE_POINTS);
}

SoSeparator *createBox(float height, float width, float depth, float x,
                       float y, float z, SbColor colour) {
  SoSeparator *root = new SoSeparator;
  root->addChild(createColourMaterial(colour));

  SoTranslation *translation = new SoTranslation;
  translation->translation.setValue(x, y, z);
  root->addChild(translation);

  SoCube *cube = new SoCube;
  cube->height.setValue(height);
  cube->width.setValue(width);
  cube->depth.setValue(depth);
  root->addChild(cube);
  return root;
}

SoSeparator *createCylinder(float radius, float height, float y,
                            SbColor colour) {
  SoSeparator *root = new SoSeparator;
  root->addChild(createColourMaterial(colour));

  SoTranslation *translation = new SoTranslation;
  translation->translation.setValue(0.0f, y, 0.0f);
  root->addChild(translation);

  SoCylinder *cylinder = new SoCylinder;
  cylinder->height.setValue(height);
  cylinder->radius.setValue(radius);
  root->addChild(cylinder);
  return root;
}
