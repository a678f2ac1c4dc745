// The installed volume nodes register and take a block of voxels.
#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoSeparator.h>

#include <cstdio>
#include <vector>

#include <SoTransferFunction.h>
#include <SoVolumeData.h>
#include <SoVolumeRender.h>

// Builds a small scene of volume data, transfer function and renderer, and reports through the
// exit code whether it came together.
int main() {
  SoDB::init();
  SoVolumeRendering::init();

  SoSeparator *root = new SoSeparator;
  root->ref();
  SoVolumeData *data = new SoVolumeData;
  const SbVec3s dimensions(4, 4, 4);
  // 64 voxels of one byte each, matching the dimensions and UNSIGNED_BYTE; the vector outlives the
  // unref of root below.
  std::vector<unsigned char> voxels(4 * 4 * 4, 128);
  data->setVolumeData(dimensions, voxels.data(), SoVolumeData::UNSIGNED_BYTE);
  root->addChild(data);
  root->addChild(new SoTransferFunction);
  root->addChild(new SoVolumeRender);

  const bool ok = data->getTypeId() == SoVolumeData::getClassTypeId() &&
                  root->getNumChildren() == 3;
  std::printf("volume_nodes: %s\n", ok ? "registered" : "not registered");
  root->unref();
  return ok ? 0 : 1;
}
