// The control overlay: its construction, its layout in window pixels and
// the handling of clicks on its texts.
#include "Overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <Inventor/Qt/viewers/SoQtExaminerViewer.h>
#include <Inventor/SoPickedPoint.h>
#include <Inventor/SoSceneManager.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/actions/SoGetBoundingBoxAction.h>
#include <Inventor/actions/SoHandleEventAction.h>
#include <Inventor/actions/SoRayPickAction.h>
#include <Inventor/events/SoMouseButtonEvent.h>
#include <Inventor/nodes/SoCallback.h>
#include <Inventor/nodes/SoEventCallback.h>
#include <Inventor/nodes/SoFont.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/system/gl.h>

#include "Parameters.h"
#include "SharedParameters.h"

SoSeparator *overlayRoot = nullptr;
SoOrthographicCamera *overlayCamera = nullptr;
SoText2 *styleLabel = nullptr;
SoText2 *viewLabel = nullptr;
SoText2 *particlesLabel = nullptr;
SoText2 *ratioLabel = nullptr;
SoText2 *magneticFieldLabel = nullptr;
SoText2 *electricFieldLabel = nullptr;

int styleChild = 0;
SoSwitch *styleSwitch = nullptr;
SoSwitch *viewSwitch = nullptr;
SoSwitch *viewDetailSwitch = nullptr;

namespace {

// Overlay units per window pixel: one unit is 178.5 pixels.
const float unitsPerPixel = 1.0f / 178.5f;
// Distance of the overlay's origin from the window's left and top edges.
const float marginPixels = 20.0f;

const char *const particlesPrefix = "# of local Particles: ";

const char *const styleBalls = "Style : Balls";
const char *const styleTexture = "Style : 3D-Texture";
const char *const styleNothing = "Style : Nothing";
const char *const viewAll = "View : All";
const char *const viewSimple = "View : Simple";
const char *const viewNothing = "View : Nothing";
const char *const trajectoriesText = "Trajectories";

// The texts' font and the size they are drawn at when the columns leave
// room for it. A font wider than the one the layout was made for is drawn
// smaller, down to the smallest size, so that no text runs into the next
// column.
const char *const fontName = "Arial";
const float fontSizeWanted = 20.0f;
const float fontSizeSmallest = 10.0f;
// Least room between the end of a text and the start of the next column.
const float columnGapPixels = 8.0f;
// The dark box behind each text reaches this far beyond the text's ink, and
// is this dark and opaque, so that the texts read over any part of the
// machine.
const float backingMarginX = 3.0f;
const float backingMarginY = 2.0f;
const float backingAlpha = 0.7f;
// The mark after "Trajectories": a square, filled while they are shown, at
// this distance from the text and of this side at the wanted font size.
const float markGapPixels = 8.0f;
const float markSidePixels = 14.0f;
// The button colour, for the mark.
const float buttonGrey = 0.6f;

// A text of the overlay and where its baseline starts, in overlay units.
struct PlacedText {
  SoText2 *node;
  float x, y;
};
std::vector<PlacedText> placedTexts;
SoText2 *trajectoriesLabel = nullptr;
SoFont *overlayFont = nullptr;

// Ink extents of texts already measured at the font's current size, by text.
std::map<std::string, OverlayTextExtent> measured;
float measuredSize = 0.0f;
// More different texts than this (particle counts) start the store afresh.
const size_t measuredLimit = 4096;

// Programming errors end the program in every build type.
void check(bool condition, const char *message) {
  if (!condition) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    std::abort();
  }
}

SoTranslation *makeTranslation(float x, float y) {
  SoTranslation *translation = new SoTranslation;
  translation->translation.setValue(x, y, 0.0f);
  return translation;
}

SoText2 *makeText(const std::string &text) {
  SoText2 *label = new SoText2;
  label->string.setValue(text.c_str());
  return label;
}

void setWhichChild(SoSwitch *node, int child) {
  if (node) node->whichChild = child;
}

// Runs the control whose text the clicked node shows. Returns whether one
// matched.
bool actOnText(const SbString &text) {
  if (stepSharedParameter(text.getString())) {
    return true;
  } else if (text == trajectoriesText) {
    // Any other value than the two is left alone.
    if (trajectoryChild == -1 || trajectoryChild == 0)
      setTrajectoriesShown(trajectoryChild == -1);
  } else if (text == styleBalls) {
    styleChild = 1;
    styleLabel->string.setValue(styleTexture);
    setWhichChild(styleSwitch, styleChild);
  } else if (text == styleTexture) {
    styleChild = -1;
    styleLabel->string.setValue(styleNothing);
    setWhichChild(styleSwitch, styleChild);
  } else if (text == styleNothing) {
    styleChild = 0;
    styleLabel->string.setValue(styleBalls);
    setWhichChild(styleSwitch, styleChild);
  } else if (text == viewAll) {
    setOverlayView(VIEW_SIMPLE);
  } else if (text == viewSimple) {
    setOverlayView(VIEW_NOTHING);
  } else if (text == viewNothing) {
    setOverlayView(VIEW_ALL);
  } else {
    return false;
  }
  return true;
}

}  // namespace

OverlayTextExtent measureOverlayText(const std::string &text,
                                     const char *font, float size) {
  // One scene unit per pixel: an orthographic camera as tall as the
  // viewport, the text's origin in the middle.
  const short side = 4096;
  SoSeparator *scene = new SoSeparator;
  scene->ref();
  SoOrthographicCamera *camera = new SoOrthographicCamera;
  camera->height = float(side);
  camera->position.setValue(0.0f, 0.0f, 1.0f);
  scene->addChild(camera);
  SoFont *fontNode = new SoFont;
  fontNode->name.setValue(font);
  fontNode->size.setValue(size);
  scene->addChild(fontNode);
  scene->addChild(makeText(text));
  const SbViewportRegion region(side, side);
  SoGetBoundingBoxAction box(region);
  box.apply(scene);
  scene->unref();
  OverlayTextExtent extent{0.0f, 0.0f, 0.0f, 0.0f};
  const SbBox3f &ink = box.getBoundingBox();
  if (ink.isEmpty()) return extent;
  extent.left = ink.getMin()[0];
  extent.right = ink.getMax()[0];
  extent.bottom = ink.getMin()[1];
  extent.top = ink.getMax()[1];
  return extent;
}

float fittingFontSize(const char *font) {
  // The answer depends on the font alone; the overlay may be built more
  // than once (tests), and measuring every value takes a while.
  static std::map<std::string, float> fitted;
  const auto known = fitted.find(font);
  if (known != fitted.end()) return known->second;

  // Each column's texts, and the room they have before the next column.
  struct Column {
    std::vector<std::string> texts;
    float room;
    bool marked;  // the mark follows the texts
  };
  const float unit = 1.0f / unitsPerPixel;
  std::vector<Column> columns = {
      {{styleBalls, styleTexture, styleNothing}, unit, false},
      {{trajectoriesText}, unit, true},
      {reachableParameterTexts(), 0.6f * unit, false},
      {{"Ratio--", "B--", "E--"}, 0.4f * unit, false},
  };
  // At smaller sizes only the widest few at the first size are measured
  // again: glyphs shrink alike, so they stay the widest.
  const size_t widestKept = 8;
  float chosen = fontSizeSmallest;
  for (float size = fontSizeWanted; size > fontSizeSmallest; size -= 1.0f) {
    const float scale = size / fontSizeWanted;
    bool fits = true;
    for (Column &column : columns) {
      std::vector<std::pair<float, std::string>> widths;
      for (const std::string &text : column.texts)
        widths.emplace_back(measureOverlayText(text, font, size).right, text);
      std::sort(widths.begin(), widths.end(),
                [](const auto &a, const auto &b) { return a.first > b.first; });
      if (widths.size() > widestKept) {
        widths.resize(widestKept);
        column.texts.clear();
        for (const auto &width : widths) column.texts.push_back(width.second);
      }
      float widest = widths.empty() ? 0.0f : widths.front().first;
      if (column.marked) widest += (markGapPixels + markSidePixels) * scale;
      if (widest + columnGapPixels > column.room) fits = false;
    }
    if (fits) {
      chosen = size;
      break;
    }
  }
  fitted.emplace(font, chosen);
  return chosen;
}

std::vector<OverlayTextBox> overlayTextBoxes() {
  std::vector<OverlayTextBox> boxes;
  const float size = overlayFont ? overlayFont->size.getValue() : fontSizeWanted;
  const char *font =
      overlayFont ? overlayFont->name.getValue().getString() : fontName;
  if (size != measuredSize || measured.size() > measuredLimit) {
    measured.clear();
    measuredSize = size;
  }
  const float unit = 1.0f / unitsPerPixel;
  for (const PlacedText &placed : placedTexts) {
    if (placed.node->string.getNum() < 1) continue;
    const std::string text = placed.node->string[0].getString();
    auto found = measured.find(text);
    if (found == measured.end())
      found = measured.emplace(text, measureOverlayText(text, font, size)).first;
    const OverlayTextExtent &e = found->second;
    // From the window's top-left corner, y down.
    const float x = marginPixels + placed.x * unit;
    const float baseline = marginPixels - placed.y * unit;
    OverlayTextBox box{text, x + e.left, baseline - e.top, x + e.right,
                       baseline - e.bottom, false};
    boxes.push_back(box);
    if (placed.node == trajectoriesLabel && text == trajectoriesText) {
      const float scale = size / fontSizeWanted;
      const float side = markSidePixels * scale;
      const float left = box.right + markGapPixels * scale;
      // The square stands on the baseline, as tall as a capital about.
      boxes.push_back({trajectoriesShown() ? "[x]" : "[ ]", left,
                       baseline - side, left + side, baseline, true});
    }
  }
  return boxes;
}

namespace {

// A rectangle in window pixels, y down, at the depth of the overlay's
// texts, so that half-transparent parts of the machine drawn later leave
// it alone; the texts still pass the depth test on it.
void rectangle(float left, float top, float right, float bottom) {
  const float z = -0.999f;
  glVertex3f(left, top, z);
  glVertex3f(right, top, z);
  glVertex3f(right, bottom, z);
  glVertex3f(left, bottom, z);
}

}  // namespace

void drawBacking(int width, int height) {
  if (placedTexts.empty()) return;
  const std::vector<OverlayTextBox> boxes = overlayTextBoxes();

  glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_COLOR_BUFFER_BIT |
               GL_DEPTH_BUFFER_BIT | GL_POLYGON_BIT | GL_LINE_BIT);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  // Window pixels from the top-left corner; z -1 is nearest.
  glOrtho(0.0, width, height, 0.0, 1.0, -1.0);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glDisable(GL_LIGHTING);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_CULL_FACE);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

  glColor4f(0.0f, 0.0f, 0.0f, backingAlpha);
  glBegin(GL_QUADS);
  for (const OverlayTextBox &box : boxes) {
    if (box.right <= box.left) continue;
    rectangle(box.left - backingMarginX, box.top - backingMarginY,
              box.right + backingMarginX, box.bottom + backingMarginY);
  }
  glEnd();

  for (const OverlayTextBox &box : boxes) {
    if (!box.mark) continue;
    const float inset = (box.right - box.left) / 4.0f;
    glColor4f(buttonGrey, buttonGrey, buttonGrey, 1.0f);
    glLineWidth(2.0f);
    glBegin(GL_LINE_LOOP);
    glVertex3f(box.left + 1.0f, box.top + 1.0f, -0.9995f);
    glVertex3f(box.right - 1.0f, box.top + 1.0f, -0.9995f);
    glVertex3f(box.right - 1.0f, box.bottom - 1.0f, -0.9995f);
    glVertex3f(box.left + 1.0f, box.bottom - 1.0f, -0.9995f);
    glEnd();
    if (trajectoriesShown()) {
      glBegin(GL_QUADS);
      const float z = -0.9995f;
      glVertex3f(box.left + inset, box.top + inset, z);
      glVertex3f(box.right - inset, box.top + inset, z);
      glVertex3f(box.right - inset, box.bottom - inset, z);
      glVertex3f(box.left + inset, box.bottom - inset, z);
      glEnd();
    }
  }

  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glPopAttrib();
}

void setOverlayView(OverlayView view) {
  static const char *const texts[] = {viewAll, viewSimple, viewNothing};
  if (viewLabel) viewLabel->string.setValue(texts[view]);
  setWhichChild(viewSwitch, view == VIEW_NOTHING ? -1 : 0);
  setWhichChild(viewDetailSwitch, view == VIEW_ALL ? 0 : -1);
}

OverlayView overlayView() {
  if (!viewLabel || viewLabel->string.getNum() < 1) return VIEW_ALL;
  const SbString &text = viewLabel->string[0];
  if (text == viewSimple) return VIEW_SIMPLE;
  if (text == viewNothing) return VIEW_NOTHING;
  return VIEW_ALL;
}

void setTrajectoriesShown(bool shown) {
  // The particles take the value up in their next step.
  trajectoryChild = shown ? 0 : -1;
}

bool trajectoriesShown() { return trajectoryChild == 0; }

std::string floatToString(float value) {
  // Adding zero turns -0 into 0 and leaves every other value as it is.
  value += 0.0f;
  std::ostringstream stream;
  // The labels travel between computers and are parsed back; keep the
  // decimal point and digits independent of any global locale.
  stream.imbue(std::locale::classic());
  stream << value;
  return stream.str();
}

SoSeparator *createOverlay(SoQtExaminerViewer *viewer) {
  SoSeparator *root = new SoSeparator;

  SoCallback *layout = new SoCallback;
  layout->setCallback(overlayLayoutCallback);
  root->addChild(layout);

  overlayCamera = new SoOrthographicCamera;
  root->addChild(overlayCamera);

  SoEventCallback *events = new SoEventCallback;
  events->addEventCallback(SoMouseButtonEvent::getClassTypeId(),
                           overlayMouseCallback, viewer);
  root->addChild(events);

  SoFont *font = new SoFont;
  font->name.setValue(fontName);
  font->size.setValue(20.0f);
  root->addChild(font);

  // Shared by every text of its kind: grey for controls, red for values.
  SoMaterial *buttonMaterial = new SoMaterial;
  buttonMaterial->diffuseColor.setValue(0.6f, 0.6f, 0.6f);
  SoMaterial *valueMaterial = new SoMaterial;
  valueMaterial->diffuseColor.setValue(1.0f, 0.0f, 0.0f);

  // The children's order is part of what computers share: transactions name
  // the parameter labels by their index here.
  root->addChild(buttonMaterial);
  root->addChild(makeTranslation(0.0f, -0.2f));
  styleLabel = makeText(styleBalls);
  root->addChild(styleLabel);

  root->addChild(buttonMaterial);
  root->addChild(makeTranslation(0.0f, -0.2f));
  root->addChild(makeText(trajectoriesText));

  root->addChild(buttonMaterial);
  root->addChild(makeTranslation(1.0f, 0.2f));
  viewLabel = makeText(viewAll);
  root->addChild(viewLabel);

  root->addChild(valueMaterial);
  root->addChild(makeTranslation(0.0f, -0.2f));
  particlesLabel =
      makeText(particlesPrefix + floatToString(float(localParticles)));
  root->addChild(particlesLabel);

  root->addChild(valueMaterial);
  root->addChild(makeTranslation(-1.0f, -0.2f));
  ratioLabel = makeText(ratioPrefix + floatToString(ratio));
  root->addChild(ratioLabel);
  root->addChild(buttonMaterial);
  root->addChild(makeTranslation(0.6f, 0.0f));
  root->addChild(makeText("Ratio--"));
  root->addChild(makeTranslation(0.4f, 0.0f));
  root->addChild(makeText("Ratio++"));

  root->addChild(valueMaterial);
  root->addChild(makeTranslation(-1.0f, -0.2f));
  magneticFieldLabel =
      makeText(magneticFieldPrefix + floatToString(magneticField));
  root->addChild(magneticFieldLabel);
  root->addChild(buttonMaterial);
  root->addChild(makeTranslation(0.6f, 0.0f));
  root->addChild(makeText("B--"));
  root->addChild(makeTranslation(0.4f, 0.0f));
  root->addChild(makeText("B++"));

  root->addChild(valueMaterial);
  root->addChild(makeTranslation(-1.0f, -0.2f));
  electricFieldLabel =
      makeText(electricFieldPrefix + floatToString(electricField));
  root->addChild(electricFieldLabel);
  root->addChild(buttonMaterial);
  root->addChild(makeTranslation(0.6f, 0.0f));
  root->addChild(makeText("E--"));
  root->addChild(makeTranslation(0.4f, 0.0f));
  root->addChild(makeText("E++"));

  // Where each text is drawn, by the translations before it; for the
  // backing boxes and the mark.
  placedTexts.clear();
  trajectoriesLabel = nullptr;
  overlayFont = font;
  SbVec3f at(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < root->getNumChildren(); ++i) {
    SoNode *child = root->getChild(i);
    if (child->isOfType(SoTranslation::getClassTypeId())) {
      at += static_cast<SoTranslation *>(child)->translation.getValue();
    } else if (child->getTypeId() == SoText2::getClassTypeId()) {
      SoText2 *text = static_cast<SoText2 *>(child);
      placedTexts.push_back({text, at[0], at[1]});
      if (text->string[0] == trajectoriesText) trajectoriesLabel = text;
    }
  }
  font->size.setValue(fittingFontSize(font->name.getValue().getString()));
  measured.clear();
  return root;
}

void overlayLayoutCallback(void *, SoAction *action) {
  if (!action->isOfType(SoGLRenderAction::getClassTypeId())) return;
  if (!overlayCamera) return;

  const SbVec2s size =
      static_cast<SoGLRenderAction *>(action)->getViewportRegion()
          .getWindowSize();
  const float width = size[0];
  const float height = size[1];
  if (width <= 0.0f || height <= 0.0f) return;

  // The camera adapts to the window's aspect: the field's height spans the
  // window's height when the window is wider than tall, its width when it
  // is taller than wide. Either way one unit must cover 178.5 pixels.
  const float cameraHeight =
      (width < height ? width : height) * unitsPerPixel;
  // Only real changes are written: a write notifies the scene, and the
  // viewer would answer every render with another one.
  if (overlayCamera->height.getValue() != cameraHeight) {
    overlayCamera->height = cameraHeight;
  }
  const float shownHeight = width < height
                                ? height * unitsPerPixel
                                : overlayCamera->height.getValue();
  const SbVec3f position((width / 2.0f - marginPixels) * unitsPerPixel,
                         -shownHeight / 2.0f + marginPixels * unitsPerPixel,
                         1.0f);
  if (overlayCamera->position.getValue() != position) {
    overlayCamera->position = position;
  }
  // Only while the action renders into a context: a render action that was
  // never applied has no state and no GL to draw into.
  if (action->getState()) drawBacking(int(width), int(height));
}

OverlayPressResult overlayHandlePress(const SoEvent *event,
                                      const SbViewportRegion &region,
                                      SoNode *sceneGraph) {
  if (!event || !sceneGraph ||
      !SoMouseButtonEvent::isButtonPressEvent(event,
                                              SoMouseButtonEvent::BUTTON1)) {
    return OVERLAY_PRESS_IGNORED;
  }

  SoRayPickAction pick(region);
  pick.setPoint(event->getPosition());
  pick.apply(sceneGraph);
  const SoPickedPoint *picked = pick.getPickedPoint(0);
  if (!picked) return OVERLAY_PRESS_IGNORED;

  // Only plain texts are controls; nodes derived from SoText2 are not.
  SoNode *tail = picked->getPath()->getTail();
  if (tail->getTypeId() != SoText2::getClassTypeId()) {
    return OVERLAY_PRESS_HANDLED;
  }
  SoText2 *text = static_cast<SoText2 *>(tail);
  if (text->string.getNum() < 1) return OVERLAY_PRESS_HANDLED;
  return actOnText(text->string[0]) ? OVERLAY_PRESS_ACTED
                                    : OVERLAY_PRESS_HANDLED;
}

void overlayMouseCallback(void *userData, SoEventCallback *node) {
  const SoEvent *event = node->getEvent();
  OverlayPressResult result;
  if (SoQtExaminerViewer *viewer = static_cast<SoQtExaminerViewer *>(userData)) {
    result = overlayHandlePress(event, viewer->getViewportRegion(),
                                viewer->getSceneManager()->getSceneGraph());
  } else {
    SoHandleEventAction *action = node->getAction();
    const SoPath *path = action->getCurPath();
    result = overlayHandlePress(event, action->getViewportRegion(),
                                path ? path->getHead() : nullptr);
  }
  if (result != OVERLAY_PRESS_IGNORED) node->setHandled();
}
