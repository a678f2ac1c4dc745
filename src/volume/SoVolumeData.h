// The voxel block of a volume and the box it fills in local coordinates.
//
// The node refers to the caller's buffer; it never copies or frees it. The
// buffer must stay valid until the node is given another one (or is
// destroyed); from then on the node never reads it again, so the caller may
// free the previous buffer right after handing over a new one. After
// editing the current buffer in place, call touch() so that renderers pick
// up the change.
//
// Memory order is x fastest, then y, then z. Unless setVolumeSize() says
// otherwise, the block is centred on the origin and scaled so that its
// longest side spans 2 units: a 64 x 64 x 64 block fills the cube from
// (-1, -1, -1) to (1, 1, 1).
#ifndef VELOTRIX_SOVOLUMEDATA_H
#define VELOTRIX_SOVOLUMEDATA_H

#include "SoVolumeRendering.h"

#include <Inventor/SbBox3f.h>
#include <Inventor/SbVec3s.h>

#include <cstddef>

class SoVolumeData : public SoVolumeRendering {
  typedef SoVolumeRendering inherited;
  SO_NODE_HEADER(SoVolumeData);

public:
  static void initClass();
  SoVolumeData();

  enum DataType {
    UNSIGNED_BYTE,
    UNSIGNED_SHORT
  };

  // Makes the node refer to dims[0] x dims[1] x dims[2] voxels of the given
  // type at data. For UNSIGNED_SHORT, significantBits (1 to 16, 0 meaning
  // 16) tells how many low bits carry the value; it sets how values are
  // scaled onto the 256 entries of the colour map. It is ignored for bytes.
  // Null data or a dimension below 1 leaves the node without a volume
  // (with a warning): nothing is drawn and the bounding box is empty.
  void setVolumeData(const SbVec3s &dims, void *data, DataType type = UNSIGNED_BYTE,
                     int significantBits = 0);
  // Returns false when the node holds no volume.
  SbBool getVolumeData(SbVec3s &dims, void *&data, DataType &type) const;
  SbBool hasVolumeData() const;
  // Significant bits of the values in force: 8 for bytes, 1 to 16 for shorts.
  int getSignificantBits() const;
  size_t getVoxelCount() const;
  // The value of voxel (i, j, k); 0 outside the block or without a volume.
  unsigned int getVoxelValue(const SbVec3s &voxel) const;

  // Places the block in the given box instead of the automatic one; an
  // empty box returns to the automatic placement.
  void setVolumeSize(const SbBox3f &size);
  // The box the block fills; empty when the node holds no volume.
  SbBox3f getVolumeSize() const;

  void doAction(SoAction *action) override;
  void GLRender(SoGLRenderAction *action) override;
  void callback(SoCallbackAction *action) override;
  void getBoundingBox(SoGetBoundingBoxAction *action) override;
  void pick(SoPickAction *action) override;
  void getPrimitiveCount(SoGetPrimitiveCountAction *action) override;

protected:
  ~SoVolumeData() override;

private:
  struct Private;
  Private *d;
};

#endif
