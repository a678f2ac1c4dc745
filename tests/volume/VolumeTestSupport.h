// Small scene builders shared by the volume tests.
#ifndef VELOTRIX_VOLUMETESTSUPPORT_H
#define VELOTRIX_VOLUMETESTSUPPORT_H

#include "SoTransferFunction.h"
#include "SoVolumeData.h"
#include "SoVolumeRender.h"
#include "SoVolumeRendering.h"

#include <Inventor/SbRotation.h>
#include <Inventor/SbViewVolume.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>

#include <cmath>
#include <cstdint>
#include <vector>

// A cubic byte block, x fastest.
struct ByteBlock {
  int size;
  std::vector<uint8_t> bytes;

  explicit ByteBlock(int n, uint8_t value = 0)
      : size(n), bytes(static_cast<size_t>(n) * n * n, value) {}

  uint8_t &at(int i, int j, int k)
  {
    return bytes[static_cast<size_t>(i) + static_cast<size_t>(size) * (j + static_cast<size_t>(size) * k)];
  }
  // Sets every voxel with lo <= (i, j, k) < hi.
  void fill(const int lo[3], const int hi[3], uint8_t value)
  {
    for (int k = lo[2]; k < hi[2]; ++k)
      for (int j = lo[1]; j < hi[1]; ++j)
        for (int i = lo[0]; i < hi[0]; ++i)
          at(i, j, k) = value;
  }
  SbVec3s dims() const { return SbVec3s(short(size), short(size), short(size)); }
};

// Points a camera from the given direction at the origin, far enough away
// that the unit cube fills most of a square view.
inline void aimCamera(SoPerspectiveCamera *camera, const SbVec3f &from)
{
  SbVec3f dir = from;
  dir.normalize();
  camera->position = dir * 6.0f;
  camera->heightAngle = 0.5f;
  camera->nearDistance = 1.0f;
  camera->farDistance = 20.0f;
  camera->focalDistance = 6.0f;
  // Keep +y up unless looking along y.
  const SbVec3f up = std::fabs(dir[1]) > 0.99f ? SbVec3f(0.0f, 0.0f, -1.0f) : SbVec3f(0.0f, 1.0f, 0.0f);
  camera->pointAt(SbVec3f(0.0f, 0.0f, 0.0f), up);
}

// Pixel position of a point in the camera's square view of size pixels.
inline void projectToPixel(SoPerspectiveCamera *camera, int size, const SbVec3f &point, int &x, int &y)
{
  SbVec3f screen;
  camera->getViewVolume(1.0f).projectToScreen(point, screen);
  x = static_cast<int>(screen[0] * size);
  y = static_cast<int>(screen[1] * size);
}

#endif
