// Renders the overlay offscreen and checks where its texts land and in
// which colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>

#include "GLRenderTarget.h"
#include "Overlay.h"
#include "Parameters.h"

// Names a window size in test output.
void PrintTo(const SbVec2s &size, std::ostream *os) {
  *os << size[0] << "x" << size[1];
}

namespace {

// A rectangle in pixels from the window's top-left corner.
struct Box {
  int left, top, right, bottom;
};

// The brightest red and grey found in a box of the last render.
struct Colours {
  float red = 0.0f;   // max of (red - green) over the box
  float grey = 0.0f;  // max of min(r, g, b) over the box
};

Colours coloursIn(const GLRenderTarget &target, const Box &box) {
  Colours found;
  for (int y = box.top; y < box.bottom; ++y) {
    for (int x = box.left; x < box.right; ++x) {
      const SbColor c = target.pixel(x, target.height() - 1 - y);
      found.red = std::max(found.red, c[0] - c[1]);
      found.grey = std::max(found.grey, std::min({c[0], c[1], c[2]}));
    }
  }
  return found;
}

// The box over the start of a text whose baseline begins at (left, baseline).
Box textStart(float left, float baseline) {
  return {int(left), int(baseline) - 14, int(left) + 24, int(baseline) + 1};
}

class OverlayRenderTest : public ::testing::TestWithParam<SbVec2s> {
protected:
  void SetUp() override {
    SoDB::init();
    magneticField = 5.0f;
    electricField = 1.5f;
    ratio = 1.0f;
    localParticles = 0;
    root = new SoSeparator;
    root->ref();
    root->addChild(new SoPerspectiveCamera);
    root->addChild(createOverlay(nullptr));
  }
  void TearDown() override { root->unref(); }

  SoSeparator *root = nullptr;
};

TEST_P(OverlayRenderTest, TextsAreDrawnInTheTopLeftCorner) {
  const SbVec2s size = GetParam();
  GLRenderTarget target(size[0], size[1]);
  ASSERT_TRUE(target.isValid()) << target.errorString();
  ASSERT_TRUE(target.render(root)) << target.errorString();

  // Grey controls and red values at their grid positions.
  struct Case {
    const char *name;
    float left, baseline;
    bool red;
  };
  const Case cases[] = {
      {"Style : Balls", 20.0f, 55.7f, false},
      {"View : All", 198.5f, 55.7f, false},
      {"Trajectories", 20.0f, 91.4f, false},
      {"particle count", 198.5f, 91.4f, true},
      {"Ratio value", 20.0f, 127.1f, true},
      {"Ratio--", 127.1f, 127.1f, false},
      {"B++", 198.5f, 162.8f, false},
      {"E value", 20.0f, 198.5f, true},
      {"E++", 198.5f, 198.5f, false},
  };
  const float visible = 0.3f;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Colours found = coloursIn(target, textStart(c.left, c.baseline));
    if (c.red) {
      EXPECT_GT(found.red, visible);
      EXPECT_LT(found.grey, visible);
    } else {
      EXPECT_GT(found.grey, visible);
      EXPECT_LT(found.red, 0.1f);
    }
  }

  // Nothing above the first row, left of the first column, or below the
  // last row.
  const Box empty[] = {
      {0, 0, size[0], 30},
      {0, 0, 16, 220},
      {0, 206, 300, 260},
  };
  for (const Box &box : empty) {
    SCOPED_TRACE(testing::Message() << box.left << "," << box.top << " "
                                    << box.right << "," << box.bottom);
    EXPECT_EQ(target.meanLuminance(box.left, size[1] - box.bottom, box.right,
                                   size[1] - box.top),
              0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, OverlayRenderTest,
                         ::testing::Values(SbVec2s(800, 600),
                                           SbVec2s(640, 480),
                                           SbVec2s(300, 900)),
                         [](const auto &info) {
                           return std::to_string(info.param[0]) + "x" +
                                  std::to_string(info.param[1]);
                         });

}  // namespace
