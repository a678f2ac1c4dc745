// Lookup from raw voxel values to the texel colours the renderer uploads.
// Used by SoVolumeRender; kept apart so the mapping can be checked without
// a GL context.
#ifndef VELOTRIX_VOXELTABLE_H
#define VELOTRIX_VOXELTABLE_H

#include "SoVolumeData.h"

#include <Inventor/SbVec4f.h>

#include <cstdint>
#include <vector>

class SoTransferFunction;

namespace VoxelTable {

// Colour of a raw voxel value under the transfer function (null meaning a
// default one), not premultiplied. significantBits is the block's, as
// SoVolumeData::getSignificantBits() gives it.
SbVec4f voxelColor(const SoTransferFunction *function, int significantBits, unsigned int value);

// Fills table with one texel per possible voxel value (256 for bytes, 65536
// for shorts): RGBA bytes in memory order, alpha premultiplied. Opacities
// a become 1 - (1 - a)^opacityExponent, for slices that each stand for
// opacityExponent voxel layers.
void build(const SoTransferFunction *function, SoVolumeData::DataType type, int significantBits,
           std::vector<uint32_t> &table, float opacityExponent = 1.0f);

// A colour as premultiplied RGBA bytes in memory order.
uint32_t packPremultiplied(const SbVec4f &color);

} // namespace VoxelTable

#endif
