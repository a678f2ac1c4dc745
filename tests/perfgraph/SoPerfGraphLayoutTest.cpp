// Tests of the graph node through real OpenGL render traversals: the first
// render sizes image and ring, window resizes re-lay the ring, samples scroll
// in from the right, and the graph lands where its fields put it.
#include "PerfGraphTesting.h"

#include "GLRenderTarget.h"

#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/nodes/SoBaseColor.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoCube.h>
#include <Inventor/nodes/SoLightModel.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTexture2.h>
#include <Inventor/nodes/SoTextureCoordinate2.h>

#include <map>
#include <memory>
#include <utility>

namespace {

constexpr int kHeight = 480;
constexpr int kRing640 = 132;   // 112 visible samples + 20
constexpr int kRing800 = 160;   // 140 visible samples + 20
constexpr float kColorTolerance = 0.03f;

const SbColor kBarColor(0.0f, 128.0f / 255.0f, 1.0f);
const SbColor kBackgroundOverBlack(0.0f, 0.0f, 128.0f / 255.0f * 128.0f / 255.0f);
const SbColor kBlack(0.0f, 0.0f, 0.0f);

bool sameColor(const SbColor & a, const SbColor & b)
{
  for (int c = 0; c < 3; ++c) {
    if (std::fabs(a[c] - b[c]) > kColorTolerance) return false;
  }
  return true;
}

std::string describe(const SbColor & c)
{
  return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ")";
}

class PerfGraphRenderTest : public PerfGraphFixture {
protected:
  void SetUp() override
  {
    PerfGraphFixture::SetUp();
    root = new SoSeparator;
    root->ref();
    root->addChild(graph);
  }

  void TearDown() override
  {
    root->unref();
    targets.clear();
    PerfGraphFixture::TearDown();
  }

  // One render target per window width.
  GLRenderTarget & targetFor(int width)
  {
    std::unique_ptr<GLRenderTarget> & target = targets[width];
    if (!target) target.reset(new GLRenderTarget(width, kHeight));
    return *target;
  }

  // Renders the scene into a window `width` pixels wide; false with a
  // message when there is no OpenGL to render with.
  ::testing::AssertionResult renderAt(int width)
  {
    GLRenderTarget & target = targetFor(width);
    if (!target.isValid()) return ::testing::AssertionFailure() << "no OpenGL target: " << target.errorString();
    if (!target.render(root)) return ::testing::AssertionFailure() << "render failed: " << target.errorString();
    last = &target;
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult pixelIs(int x, int y, const SbColor & expected) const
  {
    const SbColor actual = last->pixel(x, y);
    if (sameColor(actual, expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << describe(actual)
                                         << ", expected " << describe(expected);
  }

  SbVec2s imageSize() const
  {
    SbVec2s size;
    int components = 0;
    p->graphTexture->image.getValue(size, components);
    return size;
  }

  // Number of bar texels in image row `row`.
  int barTexels(int row) const
  {
    SbVec2s size;
    int components = 0;
    const unsigned char * pixels = p->graphTexture->image.getValue(size, components);
    const unsigned char * texel = pixels + size_t(row) * size_t(size[0]) * 4;
    int bars = 0;
    for (int k = 0; k < size[0]; ++k, texel += 4) {
      if (texel[1] == 128 && texel[3] == 255) ++bars;
    }
    return bars;
  }

  // The ring's samples from the oldest slot on.
  std::vector<float> ringInAgeOrder() const
  {
    std::vector<float> ordered;
    for (int k = 0; k < p->numValues; ++k) ordered.push_back(p->values[(p->index + k) % p->numValues]);
    return ordered;
  }

  // Adds values first, first + 1, ... , first + count - 1, 1/64 s apart.
  void addCounting(int first, int count)
  {
    for (int k = 0; k < count; ++k) addAt(testClockNow() + 1.0 / 64.0, float(first + k));
  }

  SoSeparator * root = nullptr;
  std::map<int, std::unique_ptr<GLRenderTarget>> targets;
  GLRenderTarget * last = nullptr;
};

TEST_F(PerfGraphRenderTest, FirstRenderSizesImageAndRingAndShowsEarlierSamples)
{
  addCounting(1, 5); // top 6
  ASSERT_TRUE(renderAt(640));

  EXPECT_EQ(SbVec2s(128, 128), imageSize());
  EXPECT_EQ(128, p->imageRows);
  EXPECT_EQ(128, p->imageWidth);
  EXPECT_FLOAT_EQ(112.0f / 128.0f, p->visibleFraction);
  EXPECT_EQ(0u, p->resizePending);

  // The ring keeps the five samples as its newest, after the empty slots.
  ASSERT_EQ(kRing640, p->numValues);
  EXPECT_EQ(0, p->index);
  for (int k = 0; k < kRing640 - 5; ++k) ASSERT_EQ(0.0f, p->values[k]) << k;
  for (int k = 0; k < 5; ++k) EXPECT_EQ(float(k + 1), p->values[kRing640 - 5 + k]);

  // The visible rows hold the newest 112 samples, oldest first.
  EXPECT_EQ(112, p->rowCursor);
  const int bars[5] = {21, 42, 64, 85, 106}; // k / 6 of 128 texels
  for (int k = 0; k < 5; ++k) EXPECT_EQ(bars[k], barTexels(107 + k)) << "row " << 107 + k;
  EXPECT_EQ(0, barTexels(106));

  // The texture window ends at the newest row.
  EXPECT_EQ(SbVec2f(0.0f, 0.0f), p->quadTexCoords->point[0]);
  EXPECT_EQ(SbVec2f(0.0f, 0.875f), p->quadTexCoords->point[1]);
  EXPECT_EQ(SbVec2f(1.0f, 0.0f), p->quadTexCoords->point[2]);
  EXPECT_EQ(SbVec2f(1.0f, 0.875f), p->quadTexCoords->point[3]);

  // On screen: the quad spans x 19.2 ... 243.2 and y 14.4 ... 86.4 pixels,
  // two pixels per sample; the newest sample is the rightmost column. At
  // y = 44 the bars of 3, 4 and 5 reach up, those of 1 and 2 do not.
  EXPECT_TRUE(pixelIs(242, 44, kBarColor));
  EXPECT_TRUE(pixelIs(240, 44, kBarColor));
  EXPECT_TRUE(pixelIs(238, 44, kBarColor));
  EXPECT_TRUE(pixelIs(236, 44, kBackgroundOverBlack));
  EXPECT_TRUE(pixelIs(234, 44, kBackgroundOverBlack));
  EXPECT_TRUE(pixelIs(242, 70, kBarColor));
  EXPECT_TRUE(pixelIs(240, 70, kBackgroundOverBlack));
  EXPECT_TRUE(pixelIs(100, 44, kBackgroundOverBlack));
  EXPECT_TRUE(pixelIs(245, 44, kBlack));
  EXPECT_TRUE(pixelIs(17, 44, kBlack));
  EXPECT_TRUE(pixelIs(100, 12, kBlack));
  EXPECT_TRUE(pixelIs(100, 89, kBlack));
}

TEST_F(PerfGraphRenderTest, EachSampleWritesOneRowAndScrollsTheGraphByOne)
{
  addCounting(1, 5);
  ASSERT_TRUE(renderAt(640));
  graph->addValue(3.0f);

  EXPECT_EQ(64, barTexels(112));
  EXPECT_EQ(113, p->rowCursor);
  EXPECT_EQ(1, p->index);
  EXPECT_FLOAT_EQ(113.0f / 128.0f, p->quadTexCoords->point[1][1]);
  EXPECT_FLOAT_EQ(113.0f / 128.0f - 0.875f, p->quadTexCoords->point[0][1]);

  ASSERT_TRUE(renderAt(640));
  // The 3 is now at the right edge, the 5 one column to its left.
  EXPECT_TRUE(pixelIs(242, 44, kBarColor));
  EXPECT_TRUE(pixelIs(242, 56, kBackgroundOverBlack));
  EXPECT_TRUE(pixelIs(240, 56, kBarColor));
  EXPECT_TRUE(pixelIs(236, 56, kBackgroundOverBlack));
}

TEST_F(PerfGraphRenderTest, RowsWrapAroundTheImageWhileTheWindowFollows)
{
  ASSERT_TRUE(renderAt(640));
  addRepeated(1.0f, 16); // rows 112 ... 127
  EXPECT_EQ(0, p->rowCursor);
  EXPECT_FLOAT_EQ(0.0f, p->quadTexCoords->point[1][1]);
  EXPECT_FLOAT_EQ(-0.875f, p->quadTexCoords->point[0][1]);
  graph->addValue(2.0f); // row 0, shown at the right edge through repeat wrapping
  EXPECT_EQ(1, p->rowCursor);

  ASSERT_TRUE(renderAt(640));
  // Top 2: the 2 fills its column, the 1s before it reach half way.
  EXPECT_TRUE(pixelIs(242, 80, kBarColor));
  EXPECT_TRUE(pixelIs(240, 30, kBarColor));
  EXPECT_TRUE(pixelIs(240, 60, kBackgroundOverBlack));
}

TEST_F(PerfGraphRenderTest, WidthTo700KeepsTheSamplesAndStretchesThem)
{
  addCounting(1, 30);
  ASSERT_TRUE(renderAt(640));
  const std::vector<float> before = p->values;
  ASSERT_TRUE(renderAt(700));

  EXPECT_EQ(kRing640, p->numValues);
  EXPECT_EQ(before, p->values);
  EXPECT_EQ(SbVec2s(128, 128), imageSize());
  EXPECT_FLOAT_EQ(112.0f / 128.0f, p->visibleFraction);
  const SbVec3f & left = p->quadCoords->point[0];
  const SbVec3f & right = p->quadCoords->point[1];
  EXPECT_NEAR(245.0f, (right[0] - left[0]) * 700.0f, 1e-3f);
}

TEST_F(PerfGraphRenderTest, WidthTo800AndBackReLaysTheRingInAgeOrder)
{
  ASSERT_TRUE(renderAt(640));
  addCounting(1, kRing640 + 7); // samples 1 ... 139, write position 7
  ASSERT_EQ(7, p->index);

  ASSERT_TRUE(renderAt(800));
  EXPECT_EQ(SbVec2s(128, 256), imageSize());
  EXPECT_FLOAT_EQ(140.0f / 256.0f, p->visibleFraction);
  ASSERT_EQ(kRing800, p->numValues);
  EXPECT_EQ(0, p->index);
  // 28 empty slots, then the newest 132 samples (8 ... 139) oldest first.
  for (int k = 0; k < 28; ++k) {
    EXPECT_EQ(0.0f, p->values[k]) << k;
    EXPECT_EQ(0.0, p->times[k]) << k;
  }
  for (int k = 0; k < kRing640; ++k) ASSERT_EQ(float(8 + k), p->values[28 + k]) << k;
  EXPECT_LT(p->times[28], p->times[kRing800 - 1]);
  EXPECT_EQ(140, p->rowCursor);
  EXPECT_FLOAT_EQ(140.0f / 256.0f, p->quadTexCoords->point[1][1]);

  addCounting(140, 50); // write position 50 of 160
  ASSERT_EQ(50, p->index);
  ASSERT_TRUE(renderAt(640));
  EXPECT_EQ(SbVec2s(128, 128), imageSize());
  ASSERT_EQ(kRing640, p->numValues);
  EXPECT_EQ(0, p->index);
  for (int k = 0; k < kRing640; ++k) ASSERT_EQ(float(58 + k), p->values[k]) << k;
  EXPECT_EQ(112, p->rowCursor);
}

TEST_F(PerfGraphRenderTest, SpikeHoldsTheTopUntilItLeavesTheRing)
{
  ASSERT_TRUE(renderAt(640));
  graph->addValue(100.0f);
  // Out of view after 112 samples, still in the ring for 20 more.
  addRepeated(1.0f, kRing640 - 1);
  EXPECT_FLOAT_EQ(100.0f, p->graphTop);
  graph->addValue(1.0f);
  EXPECT_FLOAT_EQ(2.0f, p->graphTop);
  EXPECT_EQ("2", topText());
  // The redraw put the visible samples at rows 0 ... 111, full bars of 1 of 2.
  EXPECT_EQ(113, p->rowCursor);
  EXPECT_EQ(64, barTexels(0));
  EXPECT_EQ(64, barTexels(112));
}

TEST_F(PerfGraphRenderTest, MaximumDroppedByAShrinkingRingNoLongerHoldsTheTop)
{
  ASSERT_TRUE(renderAt(800));
  ASSERT_EQ(kRing800, p->numValues);
  graph->addValue(100.0f);
  addRepeated(1.0f, kRing800 - 1); // the spike is now the oldest sample
  EXPECT_FLOAT_EQ(100.0f, p->graphTop);

  ASSERT_TRUE(renderAt(640)); // keeps only the newest 132 samples
  EXPECT_FLOAT_EQ(1.0f, p->maxValue);
  graph->addValue(1.0f);
  EXPECT_FLOAT_EQ(2.0f, p->graphTop);
}

TEST_F(PerfGraphRenderTest, RedrawBeforeTheRingIsResizedDrawsNoMoreRowsThanItHolds)
{
  ASSERT_TRUE(renderAt(800)); // 256-row image, 160-slot ring
  addCounting(1, 10);
  // A bounding box at 640 wants 224 of the 256 rows before any render has
  // resized the ring; a new top then redraws from the short ring.
  SoGetBoundingBoxAction bbox(SbViewportRegion(640, kHeight));
  bbox.apply(root);
  ASSERT_FLOAT_EQ(0.875f, p->visibleFraction);
  graph->addValue(1000.0f);
  EXPECT_EQ(kRing800 + 1, p->rowCursor);

  ASSERT_TRUE(renderAt(640));
  EXPECT_EQ(kRing640, p->numValues);
  EXPECT_EQ(SbVec2s(128, 128), imageSize());
  EXPECT_EQ(1000.0f, ringInAgeOrder().back());
}

TEST_F(PerfGraphRenderTest, ApplicationPlacementHugsTheRightEdge)
{
  graph->horScreenOrigin = SoPerfGraph::RIGHT;
  graph->horAlignment = SoPerfGraph::RIGHT;
  graph->position.setValue(-0.03f, 0.03f);
  ASSERT_TRUE(renderAt(640));
  // Right edge 3 % of 640 = 19.2 px left of the window's; 224 x 72 pixels
  // from x 396.8 and y 14.4 up.
  EXPECT_TRUE(pixelIs(398, 50, kBackgroundOverBlack));
  EXPECT_TRUE(pixelIs(395, 50, kBlack));
  EXPECT_TRUE(pixelIs(619, 50, kBackgroundOverBlack));
  EXPECT_TRUE(pixelIs(622, 50, kBlack));
  EXPECT_TRUE(pixelIs(500, 16, kBackgroundOverBlack));
  EXPECT_TRUE(pixelIs(500, 13, kBlack));
  EXPECT_TRUE(pixelIs(500, 85, kBackgroundOverBlack));
  EXPECT_TRUE(pixelIs(500, 88, kBlack));
}

TEST_F(PerfGraphRenderTest, LooksTheSameWhateverTransparencyTheViewerUses)
{
  // A viewer picks its own transparency handling; the graph must still
  // blend its background over the scene and keep its bars opaque.
  struct Case {
    const char * name;
    SoGLRenderAction::TransparencyType type;
  };
  const Case cases[] = {
    {"SCREEN_DOOR", SoGLRenderAction::SCREEN_DOOR},
    {"BLEND", SoGLRenderAction::BLEND},
    {"DELAYED_BLEND", SoGLRenderAction::DELAYED_BLEND},
    {"SORTED_OBJECT_BLEND", SoGLRenderAction::SORTED_OBJECT_BLEND},
    {"SORTED_OBJECT_SORTED_TRIANGLE_BLEND", SoGLRenderAction::SORTED_OBJECT_SORTED_TRIANGLE_BLEND},
  };
  addCounting(1, 5);
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    targetFor(640).getRenderAction()->setTransparencyType(c.type);
    ASSERT_TRUE(renderAt(640));
    EXPECT_TRUE(pixelIs(242, 44, kBarColor));
    EXPECT_TRUE(pixelIs(100, 44, kBackgroundOverBlack));
    EXPECT_TRUE(pixelIs(17, 44, kBlack));
  }
}

TEST_F(PerfGraphRenderTest, DrawsOverTheSceneWhateverItsCameraAndDepth)
{
  // A red wall right in front of the scene's camera, drawn before the graph.
  SoSeparator * wall = new SoSeparator;
  SoPerspectiveCamera * camera = new SoPerspectiveCamera;
  camera->position.setValue(0.0f, 0.0f, 1.0f);
  camera->nearDistance = 0.5f;
  camera->farDistance = 10.0f;
  wall->addChild(camera);
  SoLightModel * unlit = new SoLightModel;
  unlit->model = SoLightModel::BASE_COLOR;
  wall->addChild(unlit);
  SoBaseColor * red = new SoBaseColor;
  red->rgb.setValue(1.0f, 0.0f, 0.0f);
  wall->addChild(red);
  SoCube * cube = new SoCube;
  cube->width = 10.0f;
  cube->height = 10.0f;
  cube->depth = 0.5f;
  wall->addChild(cube);
  root->insertChild(wall, 0);

  addCounting(1, 5);
  ASSERT_TRUE(renderAt(640));
  const float alpha = 128.0f / 255.0f;
  EXPECT_TRUE(pixelIs(242, 44, kBarColor));
  EXPECT_TRUE(pixelIs(100, 44, SbColor(1.0f - alpha, 0.0f, alpha * alpha)));
  EXPECT_TRUE(pixelIs(17, 44, SbColor(1.0f, 0.0f, 0.0f)));
}

TEST_F(PerfGraphRenderTest, ZeroExtentGivesAOneRowImage)
{
  graph->size.setValue(0.0f, 0.0f);
  graph->dataScale.setValue(0.0f, 0.0f);
  addCounting(1, 3);
  ASSERT_TRUE(renderAt(640));
  EXPECT_EQ(SbVec2s(1, 1), imageSize());
  EXPECT_EQ(21, p->numValues);
  EXPECT_EQ(3.0f, ringInAgeOrder().back());
}

TEST_F(PerfGraphRenderTest, SizeChangeResizesAtTheNextRender)
{
  ASSERT_TRUE(renderAt(640));
  graph->dataScale.setValue(1.0f, 0.5f); // 224 samples, 144 steps
  ASSERT_TRUE(renderAt(640));
  EXPECT_EQ(SbVec2s(256, 256), imageSize());
  EXPECT_EQ(224 + 20, p->numValues);
  EXPECT_FLOAT_EQ(224.0f / 256.0f, p->visibleFraction);
}

} // namespace
