// A rendered window as the program shows it: the control overlay in the
// top-left corner and a graph at the right edge, fed with a known ramp. The
// texts must stay in their corner and the bars must stand where the data
// puts them, the newest at the right.
#include "PerfGraphTesting.h"

#include "GLRenderTarget.h"
#include "Overlay.h"

#include <Inventor/nodes/SoSeparator.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kRampLength = 20; // samples 1 ... 20, top 20
constexpr float kTolerance = 0.03f;

const SbColor kBarColor(0.0f, 128.0f / 255.0f, 1.0f);
const SbColor kBackgroundOverBlack(0.0f, 0.0f, 128.0f / 255.0f * 128.0f / 255.0f);

bool near(const SbColor & a, const SbColor & b)
{
  for (int c = 0; c < 3; ++c) {
    if (std::fabs(a[c] - b[c]) > kTolerance) return false;
  }
  return true;
}

// Pixels inside [x0, x1) x [y0, y1) that are not black.
int litPixels(const GLRenderTarget & target, int x0, int y0, int x1, int y1)
{
  int lit = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const SbColor c = target.pixel(x, y);
      if (c[0] + c[1] + c[2] > 0.1f) ++lit;
    }
  }
  return lit;
}

using PerfGraphScreenshotTest = PerfGraphFixture;

TEST_F(PerfGraphScreenshotTest, OverlayTextsTopLeftAndBarsWhereTheDataSays)
{
  SoSeparator * root = new SoSeparator;
  root->ref();
  graph->horScreenOrigin = SoPerfGraph::RIGHT;
  graph->horAlignment = SoPerfGraph::RIGHT;
  graph->position.setValue(-0.03f, 0.03f);
  root->addChild(graph);
  root->addChild(createOverlay(nullptr));
  for (int k = 1; k <= kRampLength; ++k) addAt(kStartTime + k / 64.0, float(k));

  GLRenderTarget target(kWidth, kHeight);
  ASSERT_TRUE(target.isValid()) << target.errorString();
  ASSERT_TRUE(target.render(root)) << target.errorString();
  const std::string shot = ::testing::TempDir() + "perfgraph-screenshot.png";
  bool saved = false;
  auto keep = [&]() {
    if (!saved) saved = target.saveImage(shot);
    return saved ? "see " + shot : std::string("could not save the screenshot");
  };

  // The overlay's texts fill the top-left corner and nothing else of the
  // window's left half.
  EXPECT_GT(litPixels(target, 0, kHeight - 200, 200, kHeight), 500) << keep();
  EXPECT_EQ(0, litPixels(target, 0, 0, 300, kHeight / 2)) << keep();
  EXPECT_EQ(0, litPixels(target, 0, 0, kWidth, 10)) << keep();

  // The graph spans x 396.8 ... 620.8 and y 14.4 ... 86.4, two pixels per
  // sample, the newest at the right edge. Sample k of the ramp stands
  // (20 - k) columns left of it, its bar k / 20 of 72 pixels high.
  const float right = kWidth * 0.97f;
  const float bottom = kHeight * 0.03f;
  for (int k = 1; k <= kRampLength; ++k) {
    SCOPED_TRACE(testing::Message() << "sample " << k);
    const int x = int(right - 2.0f * (kRampLength - k) - 1.0f);
    const float top = bottom + 72.0f * float(k) / kRampLength;
    // Stay clear of the average label along the bottom edge.
    const int below = int(top) - 3;
    const int above = int(top) + 3;
    if (below > 30) {
      EXPECT_TRUE(near(target.pixel(x, below), kBarColor)) << "under the bar's top; " << keep();
    }
    if (above > 30 && above < 84) {
      EXPECT_TRUE(near(target.pixel(x, above), kBackgroundOverBlack)) << "over the bar; " << keep();
    }
  }
  // Left of the ramp: the empty part of the ring, background only.
  EXPECT_TRUE(near(target.pixel(int(right) - 2 * kRampLength - 5, 50), kBackgroundOverBlack)) << keep();
  root->unref();
}

} // namespace

namespace {

// In a window so narrow that a graph at the window's middle is narrower
// than its average text, the text moves right until it starts inside the
// window: it is drawn whole, never cut at the left edge.
TEST_F(PerfGraphScreenshotTest, AverageTextStaysWholeInANarrowWindow)
{
  constexpr int kNarrow = 180;
  constexpr int kTall = 300;
  SoSeparator * root = new SoSeparator;
  root->ref();
  graph->horScreenOrigin = SoPerfGraph::RIGHT;
  graph->horAlignment = SoPerfGraph::RIGHT;
  graph->position.setValue(-0.5f, 0.03f);  // as the program's left column
  root->addChild(graph);
  for (int k = 1; k <= kRampLength; ++k) addAt(kStartTime + k / 64.0, 0.000123456f);
  const std::string text = averageText();
  ASSERT_EQ("avg: 0.00012346", text);

  GLRenderTarget target(kNarrow, kTall);
  ASSERT_TRUE(target.isValid()) << target.errorString();
  ASSERT_TRUE(target.render(root)) << target.errorString();
  // The labels take the scene's colour, grey by default; the graph's
  // texels have no red.
  int left = kNarrow, right = -1;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < kNarrow; ++x) {
      if (target.pixel(x, y)[0] > 0.3f) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  const std::string shot = ::testing::TempDir() + "perfgraph-narrow.png";
  ASSERT_GE(right, 0) << "no average text drawn; " << (target.saveImage(shot) ? shot : "");
  EXPECT_GT(left, 0) << "cut at the window's left edge";
  // Fifteen characters of the default font.
  EXPECT_GT(right - left, 15 * 5);
  root->unref();
}

} // namespace
