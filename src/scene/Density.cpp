// Density block computation. Every ball lights its voxel with 200 and the six
// face neighbours with a halo of 100; a neighbour that already shows a ball
// keeps 200, so overlapping balls never dim each other. Marks are set, not
// added: several balls in one voxel look like one. Balls that ballRoot
// hides leave no mark.
#include "Density.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <Inventor/SbVec3f.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "SoBallRoot.h"

namespace {

const unsigned char ballValue = 200;
const unsigned char haloValue = 100;

// 3.2 voxels per scene unit; voxel 32 holds the scene origin, so 64 voxels
// cover -10 to 10.
const double voxelsPerUnit = 3.2;
const int originVoxel = 32;
// Extracted balls fly out to x = -15; they are drawn at the block's x = -7.
const float leftmostX = -7.0f;

// The voxel of one coordinate, clamped so that it and both its neighbours
// along the axis lie inside a block of size voxels (when the block is that
// big). The clamp happens in double, before the conversion to int, so that
// no position can overflow it.
int voxelIndex(float coordinate, int size) {
  const int low = size >= 3 ? 1 : 0;
  const int high = size >= 3 ? size - 2 : size - 1;
  double scaled = coordinate * voxelsPerUnit;
  // Truncation towards zero, as the mapping is defined; the bounds only keep
  // the conversion defined.
  if (!(scaled > -1.0e6)) scaled = -1.0e6;
  if (scaled > 1.0e6) scaled = 1.0e6;
  const int index = static_cast<int>(scaled) + originVoxel;
  return std::min(std::max(index, low), high);
}

void markHalo(unsigned char *block, std::size_t index) {
  if (block[index] != ballValue) block[index] = haloValue;
}

// Whether ballRoot hides the n-th ball (its computer left or was lost): it
// is not drawn as a sphere, so it leaves no mark either. The balls hang
// under ballRoot in allBalls order; a ball found elsewhere is looked up.
bool hiddenBall(const SoBallRoot *root, int n, const Ball *ball) {
  if (!root) return false;
  const int index = n < root->getNumChildren() && root->getChild(n) == ball->myGraph
                        ? n
                        : root->findChild(ball->myGraph);
  return index >= 0 && root->isHidden(index);
}

}  // namespace

unsigned char *computeDensity(const SbVec3s *dims) {
  const int sizeX = std::max<int>((*dims)[0], 0);
  const int sizeY = std::max<int>((*dims)[1], 0);
  const int sizeZ = std::max<int>((*dims)[2], 0);
  const std::size_t strideY = static_cast<std::size_t>(sizeX);
  const std::size_t strideZ = strideY * static_cast<std::size_t>(sizeY);
  const std::size_t length = strideZ * static_cast<std::size_t>(sizeZ);

  unsigned char *block = new unsigned char[length];
  std::memset(block, 0, length);
  if (length == 0) return block;

  const SoBallRoot *root = dynamic_cast<const SoBallRoot *>(ballRoot);
  for (int n = 0; n < allBalls.getLength(); n++) {
    if (hiddenBall(root, n, allBalls[n])) continue;
    // The plain field value: for other computers' balls, the last position
    // that arrived from them.
    SbVec3f p = allBalls[n]->myTranslation->translation.getValue();
    if (!(p[0] >= leftmostX)) p[0] = leftmostX;

    const int i = voxelIndex(p[0], sizeX);
    const int j = voxelIndex(p[1], sizeY);
    const int k = voxelIndex(p[2], sizeZ);
    const std::size_t index = k * strideZ + i + j * strideY;

    block[index] = ballValue;
    // Neighbours in the order +x, -x, +y, -y, +z, -z. Only an axis shorter
    // than three voxels can lack one.
    if (i + 1 < sizeX) markHalo(block, index + 1);
    if (i > 0) markHalo(block, index - 1);
    if (j + 1 < sizeY) markHalo(block, index + strideY);
    if (j > 0) markHalo(block, index - strideY);
    if (k + 1 < sizeZ) markHalo(block, index + strideZ);
    if (k > 0) markHalo(block, index - strideZ);
  }
  return block;
}
