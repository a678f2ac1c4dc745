// The voxel block node: holds a reference to the caller's voxels and puts
// itself on the traversal state for the renderers that follow it.
#include "SoVolumeData.h"

#include "SoVolumeDataElement.h"

#include <Inventor/actions/SoCallbackAction.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/actions/SoGetPrimitiveCountAction.h>
#include <Inventor/actions/SoPickAction.h>
#include <Inventor/errors/SoDebugError.h>

#include <algorithm>
#include <cstdint>

// A null data pointer marks the node as having no volume. setVolumeData() writes the first four
// fields together, while explicitSize is independent of them and survives a change of voxels.
struct SoVolumeData::Private {
  SbVec3s dims{0, 0, 0};
  void *data = nullptr;
  DataType type = UNSIGNED_BYTE;
  int significantBits = 8;
  SbBox3f explicitSize; // empty: automatic placement
};

SO_NODE_SOURCE(SoVolumeData);

void SoVolumeData::initClass()
{
  SO_NODE_INIT_CLASS(SoVolumeData, SoVolumeRendering, "SoVolumeRendering");
  // The element must be enabled for an action before doAction() can set it on that action's state.
  SO_ENABLE(SoGLRenderAction, SoVolumeDataElement);
  SO_ENABLE(SoGetBoundingBoxAction, SoVolumeDataElement);
  SO_ENABLE(SoCallbackAction, SoVolumeDataElement);
  SO_ENABLE(SoPickAction, SoVolumeDataElement);
  SO_ENABLE(SoGetPrimitiveCountAction, SoVolumeDataElement);
}

SoVolumeData::SoVolumeData() : d(new Private)
{
  SO_NODE_CONSTRUCTOR(SoVolumeData);
}

SoVolumeData::~SoVolumeData()
{
  delete d;
}

// Both outcomes overwrite dims, data, type and bits, so nothing of the previous volume lingers
// after a refused call.
void SoVolumeData::setVolumeData(const SbVec3s &dims, void *data, DataType type,
                                 int significantBits)
{
  const bool badDims = dims[0] < 1 || dims[1] < 1 || dims[2] < 1;
  // The type is checked here because getVoxelValue() reads anything that is not UNSIGNED_BYTE as
  // 16-bit values.
  if (data == nullptr || badDims || (type != UNSIGNED_BYTE && type != UNSIGNED_SHORT)) {
    SoDebugError::postWarning("SoVolumeData::setVolumeData",
                              data == nullptr ? "no voxel data given; the volume is cleared"
                                              : "invalid dimensions or data type; the volume is cleared");
    d->dims.setValue(0, 0, 0);
    d->data = nullptr;
    d->type = UNSIGNED_BYTE;
    d->significantBits = 8;
  } else {
    d->dims = dims;
    d->data = data;
    d->type = type;
    if (type == UNSIGNED_BYTE) {
      d->significantBits = 8;
    } else if (significantBits < 0 || significantBits > 16) {
      SoDebugError::postWarning("SoVolumeData::setVolumeData",
                                "significant bits %d out of range 0..16; using 16",
                                significantBits);
      d->significantBits = 16;
    } else {
      // Zero stands for the full 16 bits; 12, for example, is kept as 12.
      d->significantBits = significantBits == 0 ? 16 : significantBits;
    }
  }
  // Touching the node gives it a new node id, which SoVolumeRender compares to decide whether its
  // texture must be uploaded again.
  touch();
}

SbBool SoVolumeData::getVolumeData(SbVec3s &dims, void *&data, DataType &type) const
{
  dims = d->dims;
  data = d->data;
  type = d->type;
  return d->data != nullptr;
}

SbBool SoVolumeData::hasVolumeData() const { return d->data != nullptr; }

int SoVolumeData::getSignificantBits() const { return d->significantBits; }

size_t SoVolumeData::getVoxelCount() const
{
  if (d->data == nullptr)
    return 0;
  // The factors are widened before multiplying because shorts would be multiplied as int: 2048 x
  // 2048 x 2048 is 2^33, beyond a 32-bit int.
  return static_cast<size_t>(d->dims[0]) * static_cast<size_t>(d->dims[1]) *
         static_cast<size_t>(d->dims[2]);
}

unsigned int SoVolumeData::getVoxelValue(const SbVec3s &voxel) const
{
  if (d->data == nullptr)
    return 0;
  for (int a = 0; a < 3; ++a)
    if (voxel[a] < 0 || voxel[a] >= d->dims[a])
      return 0;
  // With dims 4 x 3 x 2, voxel (1, 2, 1) has index 1 + 4 * (2 + 3 * 1) = 21.
  const size_t index = static_cast<size_t>(voxel[0]) +
                       static_cast<size_t>(d->dims[0]) *
                           (static_cast<size_t>(voxel[1]) +
                            static_cast<size_t>(d->dims[1]) * static_cast<size_t>(voxel[2]));
  if (d->type == UNSIGNED_BYTE)
    return static_cast<const uint8_t *>(d->data)[index];
  return static_cast<const uint16_t *>(d->data)[index];
}

void SoVolumeData::setVolumeSize(const SbBox3f &size)
{
  d->explicitSize = size;
  touch();
}

// The test for voxels comes first, so an explicit box is not reported while there is no volume.
SbBox3f SoVolumeData::getVolumeSize() const
{
  if (d->data == nullptr)
    return SbBox3f();
  if (!d->explicitSize.isEmpty())
    return d->explicitSize;
  // Dividing by the longest side gives half extents of at most 1: 64 x 32 x 16 voxels yield (1,
  // 0.5, 0.25). The division is in float because longest is one.
  const float longest = static_cast<float>(std::max({d->dims[0], d->dims[1], d->dims[2]}));
  SbVec3f half;
  for (int a = 0; a < 3; ++a)
    half[a] = d->dims[a] / longest;
  return SbBox3f(-half, half);
}

void SoVolumeData::doAction(SoAction *action)
{
  SoVolumeDataElement::set(action->getState(), this, this);
}

void SoVolumeData::GLRender(SoGLRenderAction *action) { doAction(action); }

void SoVolumeData::callback(SoCallbackAction *action) { doAction(action); }

// This adds no box of its own; it sets the element from which SoVolumeRender::computeBBox() takes
// the extent.
void SoVolumeData::getBoundingBox(SoGetBoundingBoxAction *action) { doAction(action); }

void SoVolumeData::pick(SoPickAction *action) { doAction(action); }

void SoVolumeData::getPrimitiveCount(SoGetPrimitiveCountAction *action) { doAction(action); }
