// Tests of the overlay's construction, its label texts and number format,
// and its layout in window pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <Inventor/SbViewportRegion.h>
#include <Inventor/SoDB.h>
#include <Inventor/SoPickedPoint.h>
#include <Inventor/actions/SoBoxHighlightRenderAction.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/actions/SoRayPickAction.h>
#include <Inventor/actions/SoSearchAction.h>
#include <Inventor/nodes/SoCallback.h>
#include <Inventor/nodes/SoEventCallback.h>
#include <Inventor/nodes/SoFont.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Overlay.h"
#include "Parameters.h"

namespace {

// Positions count from zero in the order the nodes were added. Children 16-23, 24-31 and 32-39 are
// the Ratio, B and E rows of eight nodes each, with the value label third in its row, hence 18, 26
// and 34. Inserting a node before a row shifts these constants together with the literal indices
// in the tests below.
const int overlayChildCount = 40;
const int ratioLabelIndex = 18;
const int magneticFieldLabelIndex = 26;
const int electricFieldLabelIndex = 34;

class OverlayTest : public ::testing::Test {
protected:
  // Runs once, before any test creates a node: Inventor's classes and type ids have to be
  // registered first.
  static void SetUpTestSuite() { SoDB::init(); }

  // The parameters are set before createOverlay because the labels take their text from them
  // during construction. Resetting them for each test also keeps values changed by one test out of
  // the next.
  void SetUp() override {
    magneticField = 5.0f;
    electricField = 1.5f;
    ratio = 1.0f;
    localParticles = 0;
    root = createOverlay(nullptr);
    // A new node starts with a reference count of zero, and applying an action to it could then
    // delete it. This reference keeps the tree alive until TearDown.
    root->ref();
  }

  void TearDown() override { root->unref(); }

  SoNode *child(int index) const { return root->getChild(index); }

  // The cast is unchecked, so the index has to be that of an SoText2. Only the first line of the
  // text is read.
  std::string textOf(int index) const {
    return static_cast<SoText2 *>(child(index))->string[0].getString();
  }

  SoSeparator *root = nullptr;
};

struct ChildCase {
  int index;
  SoType type;
};

TEST_F(OverlayTest, ChildrenHaveTheLayoutTypesInOrder) {
  const SoType callback = SoCallback::getClassTypeId();
  const SoType camera = SoOrthographicCamera::getClassTypeId();
  const SoType events = SoEventCallback::getClassTypeId();
  const SoType font = SoFont::getClassTypeId();
  const SoType material = SoMaterial::getClassTypeId();
  const SoType move = SoTranslation::getClassTypeId();
  const SoType text = SoText2::getClassTypeId();
  const std::vector<SoType> expected = {
      callback, camera, events, font,                       // 0-3
      material, move, text, material, move, text,           // 4-9
      material, move, text, material, move, text,           // 10-15
      material, move, text, material, move, text, move, text,  // 16-23
      material, move, text, material, move, text, move, text,  // 24-31
      material, move, text, material, move, text, move, text,  // 32-39
  };
  // Both sizes are asserted rather than expected, since the loop indexes the children and the
  // expected list up to this count.
  ASSERT_EQ(root->getNumChildren(), overlayChildCount);
  ASSERT_EQ(expected.size(), size_t(overlayChildCount));
  for (int i = 0; i < overlayChildCount; ++i) {
    SCOPED_TRACE(i);
    // Exact types: the layout is shared between computers by position.
    EXPECT_EQ(child(i)->getTypeId(), expected[i]);
  }
}

// Compares pointers, not contents: a handle to an equal node outside this tree would fail, and
// updates made through it would not show in this overlay.
TEST_F(OverlayTest, HandlesPointAtTheirChildren) {
  EXPECT_EQ(child(1), overlayCamera);
  EXPECT_EQ(child(6), styleLabel);
  EXPECT_EQ(child(12), viewLabel);
  EXPECT_EQ(child(15), particlesLabel);
  EXPECT_EQ(child(ratioLabelIndex), ratioLabel);
  EXPECT_EQ(child(magneticFieldLabelIndex), magneticFieldLabel);
  EXPECT_EQ(child(electricFieldLabelIndex), electricFieldLabel);
}

TEST_F(OverlayTest, MaterialsAreTwoSharedInstances) {
  // Together the two lists name all ten material positions in the layout. The ++ texts at 23, 31
  // and 39 have no material of their own and keep the one set before their -- text.
  const int buttonIndices[] = {4, 7, 10, 19, 27, 35};
  const int valueIndices[] = {13, 16, 24, 32};
  SoMaterial *button = static_cast<SoMaterial *>(child(4));
  SoMaterial *value = static_cast<SoMaterial *>(child(13));
  ASSERT_NE(button, value);
  // Same pointer, not merely the same colour, so one change to the instance recolours every text
  // that uses it.
  for (int i : buttonIndices) {
    SCOPED_TRACE(i);
    EXPECT_EQ(child(i), button);
  }
  for (int i : valueIndices) {
    SCOPED_TRACE(i);
    EXPECT_EQ(child(i), value);
  }
  EXPECT_EQ(button->diffuseColor.getNum(), 1);
  EXPECT_EQ(button->diffuseColor[0], SbColor(0.6f, 0.6f, 0.6f));
  EXPECT_EQ(value->diffuseColor[0], SbColor(1.0f, 0.0f, 0.0f));
  // Only the diffuse colour may be set. isDefault() turns false once a field is assigned, even if
  // it is given its default value.
  for (SoMaterial *m : {button, value}) {
    EXPECT_TRUE(m->ambientColor.isDefault());
    EXPECT_TRUE(m->specularColor.isDefault());
    EXPECT_TRUE(m->emissiveColor.isDefault());
    EXPECT_TRUE(m->shininess.isDefault());
    EXPECT_TRUE(m->transparency.isDefault());
  }
}

TEST_F(OverlayTest, FontAndCameraSettings) {
  SoFont *font = static_cast<SoFont *>(child(3));
  EXPECT_EQ(font->name.getValue(), SbName("Arial"));
  // 20 where the font leaves the columns room for every text they can
  // show, smaller where it is wider (OverlayLegibilityTest).
  EXPECT_EQ(font->size.getValue(), fittingFontSize("Arial"));
  EXPECT_LE(font->size.getValue(), 20.0f);
  EXPECT_GE(font->size.getValue(), 10.0f);

  // A fresh camera supplies the library's own defaults to compare with. No layout has run at this
  // point, so height and position still have those values. The ref and unref pair frees the camera
  // at the end.
  SoOrthographicCamera *defaults = new SoOrthographicCamera;
  defaults->ref();
  EXPECT_EQ(overlayCamera->height.getValue(), defaults->height.getValue());
  EXPECT_EQ(overlayCamera->position.getValue(), defaults->position.getValue());
  EXPECT_TRUE(overlayCamera->viewportMapping.isDefault());
  EXPECT_TRUE(overlayCamera->orientation.isDefault());
  defaults->unref();
}

// Every text, with the accumulated translation at which it is drawn.
TEST_F(OverlayTest, TextsSitOnTheirGridPositions) {
  struct TextCase {
    int index;
    const char *text;
    float x, y;
  };
  const TextCase cases[] = {
      {6, "Style : Balls", 0.0f, -0.2f},
      {9, "Trajectories", 0.0f, -0.4f},
      {12, "View : All", 1.0f, -0.2f},
      {15, "# of local Particles: 0", 1.0f, -0.4f},
      {18, "Ratio=1", 0.0f, -0.6f},
      {21, "Ratio--", 0.6f, -0.6f},
      {23, "Ratio++", 1.0f, -0.6f},
      {26, "B=5", 0.0f, -0.8f},
      {29, "B--", 0.6f, -0.8f},
      {31, "B++", 1.0f, -0.8f},
      {34, "E=1.5", 0.0f, -1.0f},
      {37, "E--", 0.6f, -1.0f},
      {39, "E++", 1.0f, -1.0f},
  };
  // Translations add up from child to child, so each position is the sum of all moves so far. From
  // Trajectories at (0, -0.4), for instance, the next move has to be (1, 0.2) to reach View : All
  // at (1, -0.2).
  SbVec3f origin(0.0f, 0.0f, 0.0f);
  size_t next = 0;
  for (int i = 0; i < overlayChildCount; ++i) {
    if (child(i)->isOfType(SoTranslation::getClassTypeId())) {
      origin += static_cast<SoTranslation *>(child(i))->translation.getValue();
    }
    if (!child(i)->isOfType(SoText2::getClassTypeId())) continue;
    // Stops before reading past the table if the overlay has more texts than cases; the check
    // after the loop catches too few.
    ASSERT_LT(next, std::size(cases));
    const TextCase &c = cases[next++];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(i, c.index);
    SoText2 *text = static_cast<SoText2 *>(child(i));
    EXPECT_EQ(text->string.getNum(), 1);
    EXPECT_EQ(textOf(i), c.text);
    EXPECT_EQ(text->justification.getValue(), SoText2::LEFT);
    EXPECT_TRUE(text->spacing.isDefault());
    // The sums of values such as 0.2 round in float, hence the tolerance. Depth adds only zeros
    // and can be compared exactly.
    EXPECT_NEAR(origin[0], c.x, 1e-6f);
    EXPECT_NEAR(origin[1], c.y, 1e-6f);
    EXPECT_EQ(origin[2], 0.0f);
  }
  EXPECT_EQ(next, std::size(cases));
}

TEST_F(OverlayTest, LabelsShowTheCurrentParameters) {
  // Labels are filled at construction, so the overlay from SetUp is released and a new one built
  // after the values change. The new root takes its own reference, which TearDown releases.
  root->unref();
  magneticField = -0.5f;
  electricField = 0.0f;
  ratio = 0.9f;
  localParticles = 3;
  root = createOverlay(nullptr);
  root->ref();
  EXPECT_EQ(textOf(magneticFieldLabelIndex), "B=-0.5");
  EXPECT_EQ(textOf(electricFieldLabelIndex), "E=0");
  EXPECT_EQ(textOf(ratioLabelIndex), "Ratio=0.9");
  EXPECT_EQ(textOf(15), "# of local Particles: 3");
}

TEST(FloatToStringTest, WritesSixSignificantDigitsInGeneralNotation) {
  struct Case {
    float value;
    const char *text;
  };
  // Covers both switches to an exponent: 123456 still fits six digits while 1234567 is rounded to
  // 1.23457e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05. Values like 0.9f, not exact
  // in binary, round back to their short form.
  const Case cases[] = {
      {1.0f, "1"},
      {1.5f, "1.5"},
      {10.0f, "10"},
      {-0.5f, "-0.5"},
      {0.9f, "0.9"},
      {3.0f, "3"},
      {0.0f, "0"},
      {-0.0f, "0"},  // the sign of zero never shows
      {-0.1f, "-0.1"},
      {9.9f, "9.9"},
      {-10.0f, "-10"},
      {123456.0f, "123456"},
      {1234567.0f, "1.23457e+06"},
      {0.0001f, "0.0001"},
      {0.00001f, "1e-05"},
      {1.0f / 3.0f, "0.333333"},
      {1e-8f, "1e-08"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(floatToString(c.value), c.text);
  }
}

struct LayoutCase {
  short width, height;
  float cameraHeight, x, y;
};

TEST_F(OverlayTest, RenderActionFitsTheCameraToTheWindow) {
  // Both rows keep 178.5 pixels per unit: 600 / 178.5 = 3.3613 and 480 / 178.5 = 2.6891. The
  // position puts the overlay's origin 20 pixels from the left and top edges: for 800 pixels, 400
  // / 178.5 - 20 / 178.5 = 2.1289, and for 600, -(300 - 20) / 178.5 = -1.5686.
  const LayoutCase cases[] = {
      {800, 600, 3.3613446f, 2.1288517f, -1.5686275f},
      {640, 480, 2.6890757f, 1.6806723f, -1.2324930f},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    SoGLRenderAction render(SbViewportRegion(c.width, c.height));
    overlayLayoutCallback(nullptr, &render);
    EXPECT_FLOAT_EQ(overlayCamera->height.getValue(), c.cameraHeight);
    const SbVec3f position = overlayCamera->position.getValue();
    EXPECT_FLOAT_EQ(position[0], c.x);
    EXPECT_FLOAT_EQ(position[1], c.y);
    EXPECT_EQ(position[2], 1.0f);
  }
  // Render actions derived from the GL one lay out the overlay as well.
  SoBoxHighlightRenderAction highlight(SbViewportRegion(800, 600));
  // The loop ended on 640x480 with a height of 2.689, so reaching 3.361 again shows that this
  // action did change the camera.
  overlayLayoutCallback(nullptr, &highlight);
  EXPECT_FLOAT_EQ(overlayCamera->height.getValue(), 3.3613446f);
}

TEST_F(OverlayTest, OtherActionsLeaveTheCameraAlone) {
  // A real layout comes first, giving the camera known values that differ from its defaults.
  SoGLRenderAction render(SbViewportRegion(800, 600));
  overlayLayoutCallback(nullptr, &render);
  const float height = overlayCamera->height.getValue();
  const SbVec3f position = overlayCamera->position.getValue();

  // A size unlike the first, so that a layout run by mistake would show: at the same scale its
  // height would be 1000 / 178.5 = 5.6.
  const SbViewportRegion other(320, 1000);
  SoRayPickAction pick(other);
  pick.setPoint(SbVec2s(30, 970));
  SoGetBoundingBoxAction boundingBox(other);
  SoSearchAction search;
  search.setType(SoText2::getClassTypeId());
  std::vector<SoAction *> actions = {&pick, &boundingBox, &search};
  for (SoAction *action : actions) {
    SCOPED_TRACE(action->getTypeId().getName().getString());
    // Each action traverses the tree and is then also handed straight to the callback. The
    // comparisons are exact because nothing may be written at all.
    action->apply(root);
    overlayLayoutCallback(nullptr, action);
    EXPECT_EQ(overlayCamera->height.getValue(), height);
    EXPECT_EQ(overlayCamera->position.getValue(), position);
  }
}

// The texts keep their pixel size and distance from the top-left corner in
// any window, wide or tall: a pick at a text's pixel position finds it.
TEST_F(OverlayTest, TextsStayAtTheirPixelPositionsWhenTheWindowChanges) {
  const SbVec2s windows[] = {{800, 600}, {640, 480}, {1600, 400},
                             {1280, 1024}, {600, 600}, {300, 900}};
  struct Target {
    const char *text;
    float left, baseline;  // pixels from the window's left and top edges
  };
  // Pixel positions follow from the grid: 20 + 178.5 * x from the left and 20 - 178.5 * y from the
  // top. Style : Balls at (0, -0.2) gives 20 and 55.7, Ratio-- at x = 0.6 gives 127.1.
  const Target targets[] = {
      {"Style : Balls", 20.0f, 55.7f}, {"View : All", 198.5f, 55.7f},
      {"Trajectories", 20.0f, 91.4f},  {"Ratio--", 127.1f, 127.1f},
      {"B=5", 20.0f, 162.8f},          {"B++", 198.5f, 162.8f},
      {"E--", 127.1f, 198.5f},         {"E++", 198.5f, 198.5f},
  };
  // A point just inside the first letter of the text.
  const float inset = 6.0f;
  for (const SbVec2s &window : windows) {
    SCOPED_TRACE(testing::Message() << window[0] << "x" << window[1]);
    const SbViewportRegion region(window);
    SoGLRenderAction render(region);
    // The camera has to be fitted to this window before picking, as a pick action does not lay it
    // out.
    overlayLayoutCallback(nullptr, &render);
    for (const Target &target : targets) {
      SCOPED_TRACE(target.text);
      SoRayPickAction pick(region);
      // Inventor counts pixels from the bottom-left corner, so the distance from the top is
      // subtracted from the height. For Style : Balls in 800x600 that is x = 26 and y = 600 -
      // (55.7 - 6) = 550.3, cut to 550.
      pick.setPoint(SbVec2s(short(target.left + inset),
                            short(window[1] - (target.baseline - inset))));
      pick.apply(root);
      // The picked point belongs to the action and is valid only while the action lives and is not
      // applied again. It is null when nothing was hit, so it is asserted before its path is read.
      const SoPickedPoint *picked = pick.getPickedPoint();
      ASSERT_NE(picked, nullptr);
      SoNode *tail = picked->getPath()->getTail();
      ASSERT_TRUE(tail->isOfType(SoText2::getClassTypeId()));
      EXPECT_EQ(std::string(
                    static_cast<SoText2 *>(tail)->string[0].getString()),
                target.text);
    }
    // Above the first row and left of the first column there is nothing.
    SoRayPickAction corner(region);
    // Ten pixels in from both edges lies inside the 20-pixel margin around the origin.
    corner.setPoint(SbVec2s(10, short(window[1] - 10)));
    corner.apply(root);
    EXPECT_EQ(corner.getPickedPoint(), nullptr);
  }
}

// A window without area has no usable scale or aspect ratio, so the height from the previous
// layout has to stay; the same scale would otherwise give a height of 0.
TEST_F(OverlayTest, EmptyWindowLeavesTheCameraAlone) {
  SoGLRenderAction render(SbViewportRegion(800, 600));
  overlayLayoutCallback(nullptr, &render);
  const float height = overlayCamera->height.getValue();
  SoGLRenderAction empty(SbViewportRegion(0, 0));
  overlayLayoutCallback(nullptr, &empty);
  EXPECT_EQ(overlayCamera->height.getValue(), height);
}

}  // namespace
