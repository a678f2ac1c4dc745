// Volume rendering on Coin: the common base of the volume nodes and the one
// call that registers them.
//
// A volume scene is built as
//   SoVolumeData        (the voxel block and where it lies)
//   SoTransferFunction  (optional: how voxel values become colours)
//   ... transforms ...
//   SoVolumeRender      (draws the block with the state in force)
// and SoVolumeRendering::init() must have run, after SoDB::init() (or
// SoQt::init()), before the first of these nodes is made.
#ifndef VELOTRIX_SOVOLUMERENDERING_H
#define VELOTRIX_SOVOLUMERENDERING_H

#include <Inventor/nodes/SoNode.h>
#include <Inventor/nodes/SoSubNode.h>

class SoVolumeRendering : public SoNode {
  SO_NODE_ABSTRACT_HEADER(SoVolumeRendering);

public:
  static void initClass();
  // Registers every class of the volume library; later calls do nothing.
  static void init();

protected:
  SoVolumeRendering();
  ~SoVolumeRendering() override;
};

#endif
