// The size on screen of a ball's bounding box, as SoShape::getScreenSize
// gives it, without Coin's per-call work: the projection of the balls'
// parent is set up once a frame and applied to each ball's box.
//
// Coin multiplies the model, viewing and projection matrices in floats on
// every call, projects the box's eight corners, and truncates the extent of
// the projected corners, times half the viewport, to whole pixels. Here the
// same extent is computed in doubles, together with a bound on how far
// Coin's float rounding can move it. Where that bound straddles a whole
// pixel, or the box reaches behind the eye or far out of the view, get()
// declines and the caller asks Coin: the size given is always the one Coin
// would give.
#pragma once

#include <Inventor/SbMatrix.h>
#include <Inventor/SbVec2s.h>
#include <Inventor/SbVec3f.h>

class BallScreenSize {
public:
  // The state at the balls' parent: its model matrix, the viewing and
  // projection matrices, and the viewport's size in pixels.
  void setUp(const SbMatrix &model, const SbMatrix &viewing, const SbMatrix &projection,
             const SbVec2s &viewportPixels);

  // The screen size of the box from position - radius to position + radius
  // (each corner rounded to float as SbBox3f holds it), or false when it
  // cannot be told apart from Coin's rounding.
  bool get(const SbVec3f &position, float radius, SbVec2s &size) const;

private:
  // Model * viewing * projection, and the same product of the matrices'
  // absolute values (a bound on the terms rounding works on), in doubles.
  double matrix[4][4] = {};
  double magnitude[4][4] = {};
  double halfViewport[2] = {0, 0};
};
