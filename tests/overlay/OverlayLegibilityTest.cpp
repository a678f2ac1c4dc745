// Renders the overlay offscreen and checks that it stays legible: no text
// runs into another at any value the controls can reach, each text reads
// over a light background, and "Trajectories" shows whether they are on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>

#include "GLRenderTarget.h"
#include "Overlay.h"
#include "SharedParameters.h"
#include "Parameters.h"

namespace {

const int targetWidth = 640;
const int targetHeight = 300;
// A channel above this is ink, over the black the target clears to.
const float inkLevel = 0.1f;

// The strongest channel: red ink on a dark box is as legible as grey.
float strength(const SbColor &c) { return std::max({c[0], c[1], c[2]}); }

// Pixels from the window's top-left corner, right and bottom exclusive.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
  void add(const Box &o) {
    if (o.empty()) return;
    if (empty()) {
      *this = o;
      return;
    }
    left = std::min(left, o.left);
    top = std::min(top, o.top);
    right = std::max(right, o.right);
    bottom = std::max(bottom, o.bottom);
  }
  Box grown(int by) const { return {left - by, top - by, right + by, bottom + by}; }
  bool meets(const Box &o) const {
    return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
  }
};

std::ostream &operator<<(std::ostream &os, const Box &b) {
  return os << "[" << b.left << "," << b.top << " - " << b.right << "," << b.bottom << ")";
}

// Every text a parameter label can show, found as a user finds them: from
// the start value, step after step in both directions, the label read back
// into the parameter before each step as the tick does.
std::vector<std::string> walkParameter(const std::string &prefix, float start,
                                       ParameterSteps steps, bool skipsZero) {
  std::set<std::string> texts;
  std::vector<float> open{start};
  std::set<float> seen{start};
  while (!open.empty()) {
    const float value = open.back();
    open.pop_back();
    texts.insert(prefix + floatToString(value));
    for (float step : {steps.step, -steps.step}) {
      float next = value;
      if (step > 0 ? next < steps.limit : next > -steps.limit) {
        next += step;
        if (skipsZero && next == 0.0f) next += step;
      }
      const std::string label = prefix + floatToString(next);
      next = float(std::strtod(label.c_str() + prefix.size(), nullptr));
      if (seen.insert(next).second) open.push_back(next);
    }
  }
  return {texts.begin(), texts.end()};
}

class OverlayLegibilityTest : public ::testing::Test {
protected:
  void SetUp() override {
    SoDB::init();
    magneticField = 5.0f;
    electricField = 1.5f;
    ratio = 1.0f;
    localParticles = 0;
    trajectoryChild = -1;
    root = new SoSeparator;
    root->ref();
    root->addChild(new SoPerspectiveCamera);
    overlay = createOverlay(nullptr);
    root->addChild(overlay);
    for (int i = 0; i < overlay->getNumChildren(); ++i)
      if (overlay->getChild(i)->getTypeId() == SoText2::getClassTypeId())
        texts.push_back(static_cast<SoText2 *>(overlay->getChild(i)));
  }
  void TearDown() override {
    root->unref();
    trajectoryChild = -1;
  }

  // The ink of the last render.
  static Box inkOf(const GLRenderTarget &target) {
    Box ink;
    const std::vector<unsigned char> &rgba = target.rgba();
    const int level = int(inkLevel * 255.0f);
    for (int y = 0; y < target.height(); ++y)
      for (int x = 0; x < target.width(); ++x) {
        const unsigned char *c = &rgba[size_t(y * target.width() + x) * 4];
        if (std::max({c[0], c[1], c[2]}) > level) {
          const int top = target.height() - 1 - y;
          ink.add({x, top, x + 1, top + 1});
        }
      }
    return ink;
  }

  SoSeparator *root = nullptr;
  SoSeparator *overlay = nullptr;
  std::vector<SoText2 *> texts;
};

TEST_F(OverlayLegibilityTest, NoTextRunsIntoAnotherAtAnyReachableValue) {
  GLRenderTarget target(targetWidth, targetHeight);
  ASSERT_TRUE(target.isValid()) << target.errorString();

  // What each text can show: the parameter labels every value the steps
  // reach, the style and view labels their cycles, the count a few sizes up
  // to the largest int; the rest their one fixed text.
  const std::vector<std::string> ratios = walkParameter("Ratio=", 1.0f, RATIO_STEPS, true);
  const std::vector<std::string> fields =
      walkParameter("B=", 5.0f, MAGNETIC_FIELD_STEPS, false);
  const std::vector<std::string> electric =
      walkParameter("E=", 1.5f, ELECTRIC_FIELD_STEPS, false);
  // Ten steps up and down and the limits: the walks cover the whole range.
  EXPECT_GE(ratios.size(), 200u);
  EXPECT_EQ(fields.size(), 41u);
  EXPECT_EQ(electric.size(), 21u);
  std::vector<std::string> counts;
  for (int n : {0, 3, 100, 99999, 2147483647})
    counts.push_back("# of local Particles: " + floatToString(float(n)));

  // The font is chosen for these texts: each must be among those the
  // overlay fitted its size to.
  const std::vector<std::string> fitted = reachableParameterTexts();
  for (const auto *walk : {&ratios, &fields, &electric})
    for (const std::string &text : *walk)
      EXPECT_NE(std::find(fitted.begin(), fitted.end(), text), fitted.end()) << text;

  std::vector<std::string> original;
  for (SoText2 *text : texts) original.push_back(text->string[0].getString());
  auto valuesOf = [&](size_t i) -> std::vector<std::string> {
    if (texts[i] == ratioLabel) return ratios;
    if (texts[i] == magneticFieldLabel) return fields;
    if (texts[i] == electricFieldLabel) return electric;
    if (texts[i] == particlesLabel) return counts;
    if (texts[i] == styleLabel)
      return {"Style : Balls", "Style : 3D-Texture", "Style : Nothing"};
    if (texts[i] == viewLabel) return {"View : All", "View : Simple", "View : Nothing"};
    return {original[i]};
  };

  // Each text alone, at each of its values; "Trajectories" with them on and
  // off, since the mark after it is part of that text's box.
  std::vector<Box> reach(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t k = 0; k < texts.size(); ++k) texts[k]->string.setValue("");
    for (const std::string &value : valuesOf(i)) {
      texts[i]->string.setValue(value.c_str());
      const int states = value == "Trajectories" ? 2 : 1;
      for (int shown = 0; shown < states; ++shown) {
        trajectoryChild = shown ? 0 : -1;
        ASSERT_TRUE(target.render(root)) << target.errorString();
        const Box ink = inkOf(target);
        SCOPED_TRACE(value);
        EXPECT_FALSE(ink.empty());
        // Whole: nothing reaches the target's edge, where it would be cut.
        EXPECT_GT(ink.left, 0);
        EXPECT_GT(ink.top, 0);
        EXPECT_LT(ink.right, targetWidth);
        EXPECT_LT(ink.bottom, targetHeight);
        reach[i].add(ink);
      }
    }
  }
  for (size_t k = 0; k < texts.size(); ++k) texts[k]->string.setValue(original[k].c_str());

  // Texts a pixel or two apart read as one: at least this much room
  // between any two.
  const int apart = 4;
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = i + 1; j < texts.size(); ++j) {
      SCOPED_TRACE(original[i] + " and " + original[j]);
      EXPECT_FALSE(reach[i].grown(apart / 2).meets(reach[j].grown(apart / 2)))
          << reach[i] << " " << reach[j];
    }
}

// Over a background as light as the grey controls themselves, each text
// keeps a dark box around it: the margin around its ink is dark, the ink
// light. Without the box both would be the background's grey.
TEST_F(OverlayLegibilityTest, EveryTextReadsOverALightBackground) {
  GLRenderTarget target(targetWidth, targetHeight);
  ASSERT_TRUE(target.isValid()) << target.errorString();
  const float grey = 0.6f;
  target.setBackgroundColor(SbColor(grey, grey, grey));
  ASSERT_TRUE(target.render(root)) << target.errorString();

  const std::vector<OverlayTextBox> boxes = overlayTextBoxes();
  ASSERT_EQ(boxes.size(), texts.size() + 1);  // and the trajectories' mark
  for (const OverlayTextBox &box : boxes) {
    if (box.mark) continue;
    SCOPED_TRACE(box.text);
    const int left = int(box.left), right = int(box.right);
    const int top = int(box.top), bottom = int(box.bottom);
    // Pixels just outside the ink, left and right of it, and the ink.
    float lightestMargin = 0.0f, brightest = 0.0f;
    for (int y = top; y <= bottom; ++y) {
      for (int x : {left - 2, right + 1})
        lightestMargin =
            std::max(lightestMargin, strength(target.pixel(x, targetHeight - 1 - y)));
      for (int x = left; x <= right; ++x)
        brightest = std::max(brightest, strength(target.pixel(x, targetHeight - 1 - y)));
    }
    EXPECT_LT(lightestMargin, 0.3f);
    EXPECT_GT(brightest - lightestMargin, 0.25f);
  }
}

// "Trajectories" keeps its text; the square after it is filled while the
// trajectories are shown and empty while they are hidden.
TEST_F(OverlayLegibilityTest, TrajectoriesMarkShowsWhetherTheyAreOn) {
  GLRenderTarget target(targetWidth, targetHeight);
  ASSERT_TRUE(target.isValid()) << target.errorString();
  struct Case {
    bool shown;
    bool filled;
  };
  for (const Case &c : {Case{false, false}, Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.shown ? "shown" : "hidden");
    setTrajectoriesShown(c.shown);
    EXPECT_EQ(trajectoriesShown(), c.shown);
    ASSERT_TRUE(target.render(root)) << target.errorString();
    const std::vector<OverlayTextBox> boxes = overlayTextBoxes();
    const auto mark = std::find_if(boxes.begin(), boxes.end(),
                                   [](const OverlayTextBox &b) { return b.mark; });
    ASSERT_NE(mark, boxes.end());
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](SoText2 *t) { return t->string[0] == "Trajectories"; }),
              texts.end());
    const int x = int((mark->left + mark->right) / 2);
    const int y = int((mark->top + mark->bottom) / 2);
    const float centre = GLRenderTarget::luminance(target.pixel(x, targetHeight - 1 - y));
    if (c.filled) {
      EXPECT_GT(centre, 0.4f);
    } else {
      EXPECT_LT(centre, 0.1f);
    }
    // The outline shows either way.
    const float edge = GLRenderTarget::luminance(
        target.pixel(int(mark->left) + 1, targetHeight - 1 - y));
    EXPECT_GT(edge, 0.3f);
  }
}

}  // namespace
