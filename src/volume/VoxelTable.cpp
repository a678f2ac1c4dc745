// Voxel value to texel mapping: remap range, significant bits, shift and
// offset, then the colour map.
#include "VoxelTable.h"

#include "SoTransferFunction.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Turns raw voxel values into texels in two stages. A Mapping copies the colour table, remap
// range, shift and offset once, so color() needs just arithmetic and one array read per value.
// voxelColor() and build() both go through it and so agree on the mapping; build() then adds
// opacity scaling and premultiplication.
struct Mapping {
  SbVec4f colors[SoTransferFunction::COLOR_MAP_SIZE];
  int low = 0;
  int high = 65535;
  int shift = 0;
  int offset = 0;
  int significantBits = 8;

  Mapping(const SoTransferFunction *function, int bits) : significantBits(bits)
  {
    if (function != nullptr) {
      function->getColorTable(colors);
      function->getReMap(low, high);
      shift = function->shift.getValue();
      offset = function->offset.getValue();
    } else {
      for (int i = 0; i < SoTransferFunction::COLOR_MAP_SIZE; ++i)
        colors[i] = SoTransferFunction::getPredefinedColor(SoTransferFunction::GREY, i);
    }
  }

  SbVec4f color(unsigned int value) const
  {
    // The range is tested on the raw value, before any reduction to 8 bits, and both ends are
    // inside it.
    if (static_cast<long long>(value) < low || static_cast<long long>(value) > high)
      return SbVec4f(0.0f, 0.0f, 0.0f, 0.0f);
    // Bring the value to 8 significant bits, then shift and offset it.
    long long index = value;
    if (significantBits > 8)
      index >>= significantBits - 8;
    else if (significantBits < 8)
      index <<= 8 - significantBits;
    // With 12 significant bits 4095 >> 4 gives 255, but a stray 5000 gives 312 and is held at 255.
    index = std::min(index, 255LL);
    // A negative shift moves right. The limit of 31 keeps the shift count valid and 255 << 31
    // within long long. Index 100 with shift 1 and offset -50 ends at 150.
    const int s = std::max(-31, std::min(shift, 31));
    index = s >= 0 ? index << s : index >> -s;
    index += offset;
    index = std::max(0LL, std::min(index, static_cast<long long>(SoTransferFunction::COLOR_MAP_SIZE - 1)));
    return colors[index];
  }
};

unsigned char toByte(float v)
{
  return static_cast<unsigned char>(std::max(0.0f, std::min(v, 1.0f)) * 255.0f + 0.5f);
}

} // namespace

namespace VoxelTable {

SbVec4f voxelColor(const SoTransferFunction *function, int significantBits, unsigned int value)
{
  return Mapping(function, significantBits).color(value);
}

uint32_t packPremultiplied(const SbVec4f &color)
{
  // Alpha is clamped before it multiplies the colour, so (1, 0.5, 0, 0.5) packs as 128, 64, 0,
  // 128.
  const float a = std::max(0.0f, std::min(color[3], 1.0f));
  const unsigned char bytes[4] = {toByte(color[0] * a), toByte(color[1] * a), toByte(color[2] * a),
                                  toByte(a)};
  uint32_t texel;
  std::memcpy(&texel, bytes, sizeof texel);
  return texel;
}

void build(const SoTransferFunction *function, SoVolumeData::DataType type, int significantBits,
           std::vector<uint32_t> &table, float opacityExponent)
{
  const Mapping mapping(function, type == SoVolumeData::UNSIGNED_BYTE ? 8 : significantBits);
  const unsigned int entries = type == SoVolumeData::UNSIGNED_BYTE ? 256u : 65536u;
  table.resize(entries);
  for (unsigned int v = 0; v < entries; ++v) {
    SbVec4f color = mapping.color(v);
    // Must precede packing, which multiplies by the final alpha. Opacity 0.5 with exponent 2
    // becomes 0.75; 0 and 1 would not change, so they skip pow().
    if (opacityExponent != 1.0f && color[3] > 0.0f && color[3] < 1.0f)
      color[3] = 1.0f - std::pow(1.0f - color[3], opacityExponent);
    table[v] = packPremultiplied(color);
  }
}

} // namespace VoxelTable
