// Renders known voxel blocks offscreen and checks the pixels: brightness
// order of the grey map, empty voxels, back-to-front order from every side,
// occlusion by opaque geometry, buffer hand-over and several GL contexts.
#include "GLRenderTarget.h"
#include "VolumeTestSupport.h"

#include <Inventor/SoDB.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/nodes/SoBaseColor.h>
#include <Inventor/nodes/SoCube.h>
#include <Inventor/nodes/SoLightModel.h>
#include <Inventor/nodes/SoTranslation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

constexpr int kView = 96;
constexpr int kBlock = 16;
constexpr float kByteStep = 1.5f / 255.0f;
const SbColor kBackground(0.0f, 0.0f, 0.3f);

class VolumeRenderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    SoDB::init();
    SoVolumeRendering::init();
  }

  void SetUp() override
  {
    target.reset(new GLRenderTarget(kView, kView));
    ASSERT_TRUE(target->isValid()) << target->errorString();
    target->setBackgroundColor(kBackground);

    root = new SoSeparator;
    root->ref();
    camera = new SoPerspectiveCamera;
    root->addChild(camera);
    volumeRoot = new SoSeparator;
    data = new SoVolumeData;
    function = new SoTransferFunction;
    render = new SoVolumeRender;
    volumeRoot->addChild(data);
    volumeRoot->addChild(function);
    volumeRoot->addChild(render);
    root->addChild(volumeRoot);
  }

  void TearDown() override
  {
    if (root != nullptr)
      root->unref();
  }

  // Renders and fails the test with the reason when rendering fails.
  void renderScene(const char *what)
  {
    ASSERT_TRUE(target->render(root)) << what << ": " << target->errorString();
  }

  SbColor pixelAt(const SbVec3f &point)
  {
    int x = 0;
    int y = 0;
    projectToPixel(camera, kView, point, x, y);
    return target->pixel(x, y);
  }

  float luminanceAt(const SbVec3f &point) { return GLRenderTarget::luminance(pixelAt(point)); }

  std::unique_ptr<GLRenderTarget> target;
  SoSeparator *root = nullptr;
  SoPerspectiveCamera *camera = nullptr;
  SoSeparator *volumeRoot = nullptr;
  SoVolumeData *data = nullptr;
  SoTransferFunction *function = nullptr;
  SoVolumeRender *render = nullptr;
};

// Two cubes of 4 voxels, one of halo bytes (100) and one of particle bytes
// (200), placed so that no axis view sees one through the other.
const int kHaloLo[3] = {2, 2, 6}, kHaloHi[3] = {6, 6, 10};
const int kCoreLo[3] = {10, 10, 6}, kCoreHi[3] = {14, 14, 10};

ByteBlock haloAndCoreCubes()
{
  ByteBlock block(kBlock);
  block.fill(kHaloLo, kHaloHi, 100);
  block.fill(kCoreLo, kCoreHi, 200);
  return block;
}

// Centre of the voxel cube [lo, lo + 4) of a kBlock block filling [-1, 1].
SbVec3f cubeCentre(const int lo[3])
{
  SbVec3f c;
  for (int a = 0; a < 3; ++a)
    c[a] = -1.0f + 2.0f * (lo[a] + 2.0f) / kBlock;
  return c;
}

// Luminance over the background of a white layer stack with `layers`
// voxels of opacity alpha each.
float expectedLuminance(float alpha, int layers)
{
  const float coverage = 1.0f - std::pow(1.0f - alpha, static_cast<float>(layers));
  return coverage + (1.0f - coverage) * GLRenderTarget::luminance(kBackground);
}

TEST_F(VolumeRenderTest, GreyMapShowsDenserVoxelsBrighterAndEmptyOnesNotAtAllFromSeveralSides)
{
  // Two cubes of 4 voxels, one of halo bytes (100) and one of particle
  // bytes (200), placed so that no view below sees one through the other.
  ByteBlock block = haloAndCoreCubes();
  const int *haloLo = kHaloLo;
  const int *coreLo = kCoreLo;
  data->setVolumeData(block.dims(), block.bytes.data());

  // Four layers of the grey map's opacity at 100 and at 200.
  const float haloAlpha = SoTransferFunction::getPredefinedColor(SoTransferFunction::GREY, 100)[3];
  const float coreAlpha = SoTransferFunction::getPredefinedColor(SoTransferFunction::GREY, 200)[3];

  struct Case {
    const char *name;
    SbVec3f from;
    bool viewAligned;
  } cases[] = {
      {"front, axis-aligned slices", SbVec3f(0, 0, 1), false},
      {"side, axis-aligned slices", SbVec3f(1, 0, 0), false},
      {"back, axis-aligned slices", SbVec3f(0, 0, -1), false},
      {"front, view-aligned slices", SbVec3f(0, 0, 1), true},
      {"side, view-aligned slices", SbVec3f(-1, 0, 0), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    aimCamera(camera, c.from);
    render->viewAlignedSlices = c.viewAligned;
    renderScene(c.name);
    const float halo = luminanceAt(cubeCentre(haloLo));
    const float core = luminanceAt(cubeCentre(coreLo));
    EXPECT_GT(core, halo + 0.1f);
    EXPECT_NEAR(halo, expectedLuminance(haloAlpha, 4), 0.04f);
    EXPECT_NEAR(core, expectedLuminance(coreAlpha, 4), 0.04f);
    // The block's centre line and a point beside the block cross only
    // empty voxels or none: the background stays as it was.
    for (const SbVec3f &empty : {SbVec3f(0, 0, 0), SbVec3f(0, 1.4f, 0)}) {
      const SbColor pixel = pixelAt(empty);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(pixel[ch], kBackground[ch], kByteStep) << "channel " << ch;
    }
  }
}

TEST_F(VolumeRenderTest, NearerHalfCoversFartherHalfFromEverySide)
{
  // Under "over" blending the half nearest the viewer must dominate: red
  // voxels (100) on the low side of an axis, green ones (200) on the high
  // side, each half nearly opaque.
  function->predefColorMap = SoTransferFunction::NONE;
  function->colorMapType = SoTransferFunction::RGBA;
  std::vector<float> table(SoTransferFunction::COLOR_MAP_SIZE * 4, 0.0f);
  const float red[4] = {1, 0, 0, 0.5f};
  const float green[4] = {0, 1, 0, 0.5f};
  std::copy(red, red + 4, &table[100 * 4]);
  std::copy(green, green + 4, &table[200 * 4]);
  function->colorMap.setValues(0, static_cast<int>(table.size()), table.data());
  target->setBackgroundColor(SbColor(0, 0, 0));

  for (int axis = 0; axis < 3; ++axis) {
    ByteBlock block(kBlock);
    for (int k = 0; k < kBlock; ++k)
      for (int j = 0; j < kBlock; ++j)
        for (int i = 0; i < kBlock; ++i) {
          const int coordinate[3] = {i, j, k};
          block.at(i, j, k) = coordinate[axis] < kBlock / 2 ? 100 : 200;
        }
    data->setVolumeData(block.dims(), block.bytes.data());
    for (int sign : {1, -1}) {
      for (bool viewAligned : {false, true}) {
        SbVec3f from(0, 0, 0);
        from[axis] = static_cast<float>(sign);
        // A slight tilt, so the view is not exactly along the axis.
        from[(axis + 1) % 3] = 0.2f;
        const std::string name = std::string("from ") + (sign > 0 ? "+" : "-") + "xyz"[axis] +
                                 (viewAligned ? ", view-aligned" : ", axis-aligned");
        SCOPED_TRACE(name);
        aimCamera(camera, from);
        render->viewAlignedSlices = viewAligned;
        renderScene(name.c_str());
        const SbColor centre = target->pixel(kView / 2, kView / 2);
        const SbColor nearColor = sign > 0 ? SbColor(0, 1, 0) : SbColor(1, 0, 0);
        for (int ch = 0; ch < 3; ++ch)
          EXPECT_NEAR(centre[ch], nearColor[ch], 0.05f) << "channel " << ch;
      }
    }
  }
}

TEST_F(VolumeRenderTest, LoneVoxelsAtTheBlockEdgesAreDrawnWhereTheyLie)
{
  // The renderer skips empty space; voxels on the outermost layers must
  // still be drawn, at their own place, from any side and slicing.
  struct Case {
    const char *name;
    int voxel[3];
  } voxels[] = {
      {"lowest corner", {0, 0, 0}},
      {"highest corner", {kBlock - 1, kBlock - 1, kBlock - 1}},
      {"middle of the top face", {kBlock / 2, kBlock - 1, kBlock / 2}},
  };
  const SbVec3f sides[] = {SbVec3f(0, 0, 1), SbVec3f(0, 0, -1), SbVec3f(1, 0.3f, 0)};
  const float background = GLRenderTarget::luminance(kBackground);
  for (const Case &c : voxels) {
    ByteBlock block(kBlock);
    block.at(c.voxel[0], c.voxel[1], c.voxel[2]) = 255;
    data->setVolumeData(block.dims(), block.bytes.data());
    SbVec3f centre;
    for (int a = 0; a < 3; ++a)
      centre[a] = -1.0f + 2.0f * (c.voxel[a] + 0.5f) / kBlock;
    for (const SbVec3f &from : sides) {
      for (bool viewAligned : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << " seen from " << from[0] << " " << from[1] << " "
                                        << from[2] << (viewAligned ? ", view-aligned" : ""));
        aimCamera(camera, from);
        render->viewAlignedSlices = viewAligned;
        renderScene(c.name);
        EXPECT_GT(luminanceAt(centre), background + 0.4f);
        // Two voxels away, across the line of sight, there is nothing.
        int across = 0;
        for (int a = 1; a < 3; ++a)
          if (std::fabs(from[a]) < std::fabs(from[across]))
            across = a;
        SbVec3f away = centre;
        away[across] += centre[across] > 0 ? -4.0f / kBlock : 4.0f / kBlock;
        EXPECT_NEAR(luminanceAt(away), background, kByteStep);
      }
    }
  }
}

TEST_F(VolumeRenderTest, OpaqueGeometryInFrontHidesTheVolumeAndGeometryBehindShowsThrough)
{
  // Faint voxels, so that what lies behind the volume stays visible.
  ByteBlock block(kBlock, 30);
  data->setVolumeData(block.dims(), block.bytes.data());
  aimCamera(camera, SbVec3f(0, 0, 1));
  target->setBackgroundColor(SbColor(0, 0, 0));

  struct Case {
    const char *name;
    float z;          // where the red box stands on the viewing axis
    bool volumeFirst; // volume before the box in the scene graph
    bool hidden;
  } cases[] = {
      {"box in front, drawn after the volume", 2.0f, true, true},
      {"box in front, drawn before the volume", 2.0f, false, true},
      {"box behind, drawn after the volume", -2.0f, true, false},
      {"box behind, drawn before the volume", -2.0f, false, false},
  };
  // The volume draws on the delayed pass under every way of handling
  // transparency, so the result must not depend on it.
  const SoGLRenderAction::TransparencyType types[] = {
      SoGLRenderAction::BLEND, SoGLRenderAction::DELAYED_BLEND, SoGLRenderAction::SORTED_OBJECT_BLEND,
      SoGLRenderAction::SORTED_OBJECT_SORTED_TRIANGLE_BLEND, SoGLRenderAction::SCREEN_DOOR};
  for (const auto type : types) {
    SCOPED_TRACE(testing::Message() << "transparency type " << type);
    target->getRenderAction()->setTransparencyType(type);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SoSeparator *box = new SoSeparator;
      SoLightModel *model = new SoLightModel;
      model->model = SoLightModel::BASE_COLOR;
      SoBaseColor *color = new SoBaseColor;
      color->rgb.setValue(1, 0, 0);
      SoTranslation *place = new SoTranslation;
      place->translation.setValue(0, 0, c.z);
      SoCube *cube = new SoCube;
      cube->width = 0.5f;
      cube->height = 0.5f;
      cube->depth = 0.5f;
      box->addChild(model);
      box->addChild(color);
      box->addChild(place);
      box->addChild(cube);
      const int index = c.volumeFirst ? root->getNumChildren() : root->findChild(volumeRoot);
      root->insertChild(box, index);
      renderScene(c.name);
      root->removeChild(box);

      const SbColor centre = target->pixel(kView / 2, kView / 2);
      if (c.hidden) {
        EXPECT_NEAR(centre[0], 1.0f, kByteStep);
        EXPECT_NEAR(centre[1], 0.0f, kByteStep);
      } else {
        // White volume over the red box: green comes only from the volume,
        // red from both.
        EXPECT_GT(centre[1], 0.5f);
        EXPECT_LT(centre[1], 0.95f);
        EXPECT_GT(centre[0], 0.95f);
      }
    }
  }
}

TEST_F(VolumeRenderTest, DrawsOnlyTheLatestBufferAndRereadsItAfterTouch)
{
  aimCamera(camera, SbVec3f(0, 0, 1));
  const size_t voxels = static_cast<size_t>(kBlock) * kBlock * kBlock;
  const float background = GLRenderTarget::luminance(kBackground);
  const SbVec3s dims(kBlock, kBlock, kBlock);

  // As the program does: a new buffer every frame, the previous one freed
  // right after the hand-over and before the next render.
  auto *first = new uint8_t[voxels];
  std::fill(first, first + voxels, 200);
  data->setVolumeData(dims, first);
  renderScene("first buffer");
  EXPECT_GT(luminanceAt(SbVec3f(0, 0, 0)), 0.9f);

  auto *second = new uint8_t[voxels]();
  data->setVolumeData(dims, second);
  delete[] first;
  renderScene("second, empty buffer");
  EXPECT_NEAR(luminanceAt(SbVec3f(0, 0, 0)), background, kByteStep);

  // Edited in place: invisible to the renderer until touched.
  std::fill(second, second + voxels, 200);
  data->touch();
  renderScene("second buffer after touch");
  EXPECT_GT(luminanceAt(SbVec3f(0, 0, 0)), 0.9f);

  root->unref();
  root = nullptr;
  delete[] second;
}

TEST_F(VolumeRenderTest, KeepsDrawingWhileTheSceneStaysUnchanged)
{
  // Later frames reuse the uploaded texture, and separators may cache what
  // they render once the scene stops changing: the volume must stay.
  ByteBlock block = haloAndCoreCubes();
  const int *haloLo = kHaloLo;
  data->setVolumeData(block.dims(), block.bytes.data());
  const float haloAlpha = SoTransferFunction::getPredefinedColor(SoTransferFunction::GREY, 100)[3];
  aimCamera(camera, SbVec3f(0, 0, 1));
  for (int frame = 0; frame < 5; ++frame) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    renderScene("unchanged scene");
    EXPECT_NEAR(luminanceAt(cubeCentre(haloLo)), expectedLuminance(haloAlpha, 4), 0.04f);
    EXPECT_NEAR(luminanceAt(SbVec3f(0, 0, 0)), GLRenderTarget::luminance(kBackground), kByteStep);
  }
}

TEST_F(VolumeRenderTest, EachContextGetsItsOwnUpToDateTexture)
{
  ByteBlock block(kBlock, 200);
  data->setVolumeData(block.dims(), block.bytes.data());
  aimCamera(camera, SbVec3f(1, 0.5f, 1));
  const float background = GLRenderTarget::luminance(kBackground);

  auto other = std::make_unique<GLRenderTarget>(kView, kView);
  ASSERT_TRUE(other->isValid()) << other->errorString();
  other->setBackgroundColor(kBackground);
  renderScene("first context");
  ASSERT_TRUE(other->render(root)) << other->errorString();
  EXPECT_EQ(target->rgba(), other->rgba());

  // Closing one context must not disturb drawing in the other, which also
  // has to notice the new block.
  other.reset();
  ByteBlock empty(kBlock);
  data->setVolumeData(empty.dims(), empty.bytes.data());
  renderScene("after the other context closed");
  EXPECT_NEAR(luminanceAt(SbVec3f(0, 0, 0)), background, kByteStep);
}

TEST_F(VolumeRenderTest, CompositionModesCombineSamplesAsNamed)
{
  // A column of 16 voxels of 100 seen end on over black.
  ByteBlock block(kBlock, 100);
  data->setVolumeData(block.dims(), block.bytes.data());
  aimCamera(camera, SbVec3f(0, 0, 1));
  target->setBackgroundColor(SbColor(0, 0, 0));
  const float alpha = SoTransferFunction::getPredefinedColor(SoTransferFunction::GREY, 100)[3];

  struct Case {
    const char *name;
    SoVolumeRender::Composition mode;
    float expected;
  } cases[] = {
      {"alpha blending", SoVolumeRender::ALPHA_BLENDING, 1.0f - std::pow(1.0f - alpha, float(kBlock))},
      {"maximum", SoVolumeRender::MAX_INTENSITY, alpha},
      {"sum, saturated", SoVolumeRender::SUM_INTENSITY, 1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    render->composition = c.mode;
    renderScene(c.name);
    EXPECT_NEAR(target->pixel(kView / 2, kView / 2)[0], c.expected, 0.02f);
  }
}

TEST_F(VolumeRenderTest, SliceCountDoesNotChangeHowDenseTheVolumeLooks)
{
  // A faint column of 16 voxels seen end on: fewer or more slices than
  // voxel layers must still add up to the same opacity.
  ByteBlock block(kBlock, 30);
  data->setVolumeData(block.dims(), block.bytes.data());
  aimCamera(camera, SbVec3f(0, 0, 1));
  target->setBackgroundColor(SbColor(0, 0, 0));
  const float alpha = SoTransferFunction::getPredefinedColor(SoTransferFunction::GREY, 30)[3];
  const float expected = 1.0f - std::pow(1.0f - alpha, float(kBlock));

  struct Case {
    const char *name;
    SoVolumeRender::NumSlicesControl control;
    int slices;
    bool viewAligned;
  } cases[] = {
      {"one slice per layer", SoVolumeRender::ALL, 0, false},
      {"half as many", SoVolumeRender::MANUAL, kBlock / 2, false},
      {"three times as many", SoVolumeRender::MANUAL, kBlock * 3, false},
      // The default complexity of 0.5 gives numSlices slices.
      {"automatic", SoVolumeRender::AUTOMATIC, 5, false},
      {"facing the viewer, half as many", SoVolumeRender::MANUAL, kBlock / 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    render->numSlicesControl = c.control;
    render->numSlices = c.slices;
    render->viewAlignedSlices = c.viewAligned;
    renderScene(c.name);
    // Thin slices lose a little to 8-bit texels and framebuffer.
    EXPECT_NEAR(target->pixel(kView / 2, kView / 2)[0], expected, 0.04f);
  }
}

TEST_F(VolumeRenderTest, NothingIsDrawnWithoutVolumeData)
{
  aimCamera(camera, SbVec3f(0, 0, 1));
  renderScene("no data at all");
  EXPECT_NEAR(target->meanLuminance(0, 0, kView, kView), GLRenderTarget::luminance(kBackground),
              kByteStep);

  // A render node without any SoVolumeData before it.
  volumeRoot->removeChild(data);
  renderScene("no data node");
  EXPECT_NEAR(target->meanLuminance(0, 0, kView, kView), GLRenderTarget::luminance(kBackground),
              kByteStep);
}

} // namespace
