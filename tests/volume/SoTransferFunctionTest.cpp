// Colour maps and the voxel value to colour mapping of the renderer.
#include "VolumeTestSupport.h"
#include "VoxelTable.h"

#include <Inventor/SoDB.h>
#include <Inventor/errors/SoDebugError.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks how a transfer function turns voxel values into colours, from the 256-entry colour table
// up to the packed texels built for a whole data type. Each fixture test starts with a fresh node,
// sets its fields and reads the result back through getColorTable, getPredefinedColor or
// VoxelTable. Expected opacities of the grey map come from a separate formula here, so the tests
// do not compare the node with itself. Tests with a case table reuse one node for all rows, so
// each row must set every field it depends on.
constexpr float kEpsilon = 1e-5f;
constexpr float kGreyMidpoint = 0.689482f;

void expectColor(const SbVec4f &actual, const SbVec4f &expected, float tolerance = kEpsilon)
{
  for (int c = 0; c < 4; ++c)
    EXPECT_NEAR(actual[c], expected[c], tolerance) << "component " << c;
}

// GREY's opacity: one gradient segment from 0 to 1 reaching 0.5 at the
// midpoint.
float greyAlpha(int value)
{
  // The bend lies at 0.689482 * 255, about 175.8, so 175 is the last value on the lower segment.
  // Value 100 gives about 0.284 and value 200 about 0.653.
  const float x = value / 255.0f;
  return x <= kGreyMidpoint ? 0.5f * x / kGreyMidpoint
                            : 0.5f + 0.5f * (x - kGreyMidpoint) / (1.0f - kGreyMidpoint);
}

// Swallows messages while a test feeds in tables that are meant to be refused.
void silence(const SoError *, void *) {}

class TransferFunctionTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // The database has to be initialised before the volume classes register their types, and both
    // must be done before a node is created.
    SoDB::init();
    SoVolumeRendering::init();
  }
  void SetUp() override
  {
    function = new SoTransferFunction;
    // Nodes start with a reference count of zero. This reference keeps the node alive until the
    // unref in TearDown deletes it.
    function->ref();
  }
  void TearDown() override { function->unref(); }

  // Fetches the whole table and returns one entry by value, so the result outlives the local
  // array. The index must lie in 0 to COLOR_MAP_SIZE - 1.
  SbVec4f tableEntry(int index)
  {
    SbVec4f table[SoTransferFunction::COLOR_MAP_SIZE];
    function->getColorTable(table);
    return table[index];
  }

  SoTransferFunction *function = nullptr;
};

TEST_F(TransferFunctionTest, DefaultsToGreyWhiteWithRisingOpacity)
{
  EXPECT_EQ(function->predefColorMap.getValue(), SoTransferFunction::GREY);
  EXPECT_EQ(function->colorMapType.getValue(), SoTransferFunction::RGBA);
  // The samples cover both ends and both sides of the bend: 175 lies just below it and 200 above.
  for (int value : {0, 100, 175, 200, 255}) {
    SCOPED_TRACE(value);
    expectColor(tableEntry(value), SbVec4f(1, 1, 1, greyAlpha(value)));
  }
  EXPECT_NEAR(tableEntry(0)[3], 0.0f, kEpsilon);
  EXPECT_NEAR(tableEntry(255)[3], 1.0f, kEpsilon);
  // Halo and particle bytes must be told apart clearly.
  EXPECT_GT(tableEntry(200)[3], 2.0f * tableEntry(100)[3]);
  for (int v = 1; v < 256; ++v)
    ASSERT_GT(tableEntry(v)[3], tableEntry(v - 1)[3]) << "at " << v;
}

TEST_F(TransferFunctionTest, ColorMapCountsOnlyUnderNoneAndWhenItIsAValidTable)
{
  std::vector<float> rgba(256 * 4, 0.25f);
  std::vector<float> lumAlpha(256 * 2, 0.5f);
  // Entry 10 gets a luminance that differs from its alpha of 0.5, so reading the pair in the wrong
  // order would show.
  lumAlpha[2 * 10] = 0.75f;
  std::vector<float> alpha(256, 0.125f);
  std::vector<float> outOfRange = rgba;
  // Element 17 is the green of entry 4, not part of the entry 10 that is checked. One bad value
  // anywhere must therefore reject the whole table.
  outOfRange[17] = 1.5f;

  // One colour map setup with its expected outcome. Rows with used set to false expect the grey
  // map's colour, which is also the fallback under NONE.
  struct Case {
    const char *name;
    int predef;
    int type;
    std::vector<float> values;
    bool used;
    SbVec4f entry10; // expected colour of index 10
  } cases[] = {
      // The program sets the single value 4.0 and nothing else.
      {"program's single 4.0 under GREY", SoTransferFunction::GREY, SoTransferFunction::RGBA, {4.0f},
       false, SbVec4f(1, 1, 1, greyAlpha(10))},
      {"single 4.0 under NONE", SoTransferFunction::NONE, SoTransferFunction::RGBA, {4.0f}, false,
       SbVec4f(1, 1, 1, greyAlpha(10))},
      {"valid RGBA table under GREY", SoTransferFunction::GREY, SoTransferFunction::RGBA, rgba, false,
       SbVec4f(1, 1, 1, greyAlpha(10))},
      {"valid RGBA table under NONE", SoTransferFunction::NONE, SoTransferFunction::RGBA, rgba, true,
       SbVec4f(0.25f, 0.25f, 0.25f, 0.25f)},
      {"valid LUM_ALPHA table under NONE", SoTransferFunction::NONE, SoTransferFunction::LUM_ALPHA,
       lumAlpha, true, SbVec4f(0.75f, 0.75f, 0.75f, 0.5f)},
      {"valid ALPHA table under NONE", SoTransferFunction::NONE, SoTransferFunction::ALPHA, alpha, true,
       SbVec4f(1, 1, 1, 0.125f)},
      {"RGBA-sized table declared ALPHA", SoTransferFunction::NONE, SoTransferFunction::ALPHA, rgba,
       false, SbVec4f(1, 1, 1, greyAlpha(10))},
      {"value above 1", SoTransferFunction::NONE, SoTransferFunction::RGBA, outOfRange, false,
       SbVec4f(1, 1, 1, greyAlpha(10))},
  };
  SoDebugError::setHandlerCallback(silence, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    function->predefColorMap = c.predef;
    function->colorMapType = c.type;
    function->colorMap.setValues(0, static_cast<int>(c.values.size()), c.values.data());
    // setValues can enlarge a field but does not shorten it. Without setNum the 256 ALPHA values
    // would be followed by leftovers of the 512-value table before them, and the size would no
    // longer match the type.
    function->colorMap.setNum(static_cast<int>(c.values.size()));
    EXPECT_EQ(function->usesColorMap(), c.used ? TRUE : FALSE);
    expectColor(tableEntry(10), c.entry10);
  }
  SoDebugError::setHandlerCallback(nullptr, nullptr);
}

TEST_F(TransferFunctionTest, PredefinedMapsKeepTheirDocumentedOpacity)
{
  struct Case {
    SoTransferFunction::PredefColorMap map;
    bool opaque;
  } cases[] = {
      {SoTransferFunction::TEMPERATURE, true}, {SoTransferFunction::PHYSICS, true},
      {SoTransferFunction::STANDARD, true},    {SoTransferFunction::GLOW, true},
      {SoTransferFunction::BLUE_RED, true},    {SoTransferFunction::SEISMIC, false},
      {SoTransferFunction::GREY, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.map));
    // Stays true only if all 256 alphas are exactly 1. For SEISMIC and GREY a single translucent
    // value is enough to meet the expectation.
    bool allOpaque = true;
    for (int v = 0; v < 256; ++v) {
      const SbVec4f color = SoTransferFunction::getPredefinedColor(c.map, v);
      for (int ch = 0; ch < 4; ++ch)
        ASSERT_TRUE(color[ch] >= 0.0f && color[ch] <= 1.0f) << "value " << v;
      allOpaque = allOpaque && color[3] == 1.0f;
    }
    EXPECT_EQ(allOpaque, c.opaque);
  }
  // The two ends of a map differ in colour.
  const SbVec4f low = SoTransferFunction::getPredefinedColor(SoTransferFunction::BLUE_RED, 0);
  const SbVec4f high = SoTransferFunction::getPredefinedColor(SoTransferFunction::BLUE_RED, 255);
  expectColor(low, SbVec4f(0, 0, 1, 1));
  expectColor(high, SbVec4f(1, 0, 0, 1));
}

TEST_F(TransferFunctionTest, VoxelValuesAreRemappedScaledShiftedAndOffset)
{
  // A ramp map makes the index visible in the red component.
  std::vector<float> ramp(256 * 4);
  // Green and blue keep the zero the vector starts with and alpha is 1, so a visible voxel of
  // index i must come out as (i / 255, 0, 0, 1).
  for (int i = 0; i < 256; ++i) {
    ramp[4 * i] = i / 255.0f;
    ramp[4 * i + 3] = 1.0f;
  }
  function->predefColorMap = SoTransferFunction::NONE;
  function->colorMap.setValues(0, static_cast<int>(ramp.size()), ramp.data());

  // One voxel value with the settings applied to it. Shifts act as powers of two: 100 shifted by 1
  // gives 200, by 2 gives 400 and clamps to 255, by -2 gives 25. Other widths are brought to 8
  // bits, so 2048 of 12 bits becomes 128 and 15 of 4 bits becomes 240. The remap range includes
  // its ends and hides what lies outside, without stretching what lies inside.
  struct Case {
    const char *name;
    int shift, offset, low, high, bits;
    unsigned int value;
    int index; // -1: transparent
  } cases[] = {
      {"byte as is", 0, 0, 0, 65535, 8, 100, 100},
      {"shift left", 1, 0, 0, 65535, 8, 100, 200},
      {"shift past the end clamps", 2, 0, 0, 65535, 8, 100, 255},
      {"negative shift goes right", -2, 0, 0, 65535, 8, 100, 25},
      {"offset", 0, 10, 0, 65535, 8, 100, 110},
      {"negative offset clamps at 0", 0, -150, 0, 65535, 8, 100, 0},
      {"below the remap range", 0, 0, 50, 150, 8, 49, -1},
      {"at the remap range's ends", 0, 0, 50, 150, 8, 150, 150},
      {"above the remap range", 0, 0, 50, 150, 8, 151, -1},
      {"12 of 16 bits, top value", 0, 0, 0, 65535, 12, 4095, 255},
      {"12 of 16 bits, middle", 0, 0, 0, 65535, 12, 2048, 128},
      {"value wider than its bits clamps", 0, 0, 0, 65535, 12, 65535, 255},
      {"16 bits", 0, 0, 0, 65535, 16, 0x8000, 128},
      {"4 bits scale up", 0, 0, 0, 65535, 4, 15, 240},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    function->shift = c.shift;
    function->offset = c.offset;
    // Set for every row, because the range 50 to 150 of one row would otherwise hide values in the
    // rows after it.
    function->reMap(c.low, c.high);
    const SbVec4f color = VoxelTable::voxelColor(function, c.bits, c.value);
    if (c.index < 0)
      expectColor(color, SbVec4f(0, 0, 0, 0));
    else
      expectColor(color, SbVec4f(c.index / 255.0f, 0, 0, 1));
  }
}

TEST_F(TransferFunctionTest, TexelTableIsPremultipliedAndCoversEveryValue)
{
  std::vector<uint32_t> table;
  VoxelTable::build(function, SoVolumeData::UNSIGNED_BYTE, 8, table);
  ASSERT_EQ(table.size(), 256u);
  unsigned char texel[4];
  // Copying the bytes out checks their order in memory, red first and alpha last, whatever the
  // byte order of the machine.
  std::memcpy(texel, &table[200], 4);
  // Rounds to the nearest byte: 0.6527 * 255 is about 166.4, which gives 166. White multiplied by
  // that opacity has the same byte in red.
  const int alpha = static_cast<int>(greyAlpha(200) * 255.0f + 0.5f);
  EXPECT_EQ(texel[3], alpha);
  EXPECT_EQ(texel[0], alpha) << "white scaled by its opacity";
  std::memcpy(texel, &table[0], 4);
  EXPECT_EQ(texel[0] + texel[1] + texel[2] + texel[3], 0);

  // The vector still holds the 256 entries of the first build, so the size check also shows that
  // build replaces old contents instead of appending.
  VoxelTable::build(nullptr, SoVolumeData::UNSIGNED_SHORT, 16, table);
  ASSERT_EQ(table.size(), 65536u);
  std::memcpy(texel, &table[65535], 4);
  EXPECT_EQ(texel[3], 255) << "no transfer function means GREY";
}

} // namespace
