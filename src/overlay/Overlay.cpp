// The control overlay: its construction, its layout in window pixels and
// the handling of clicks on its texts.
#include "Overlay.h"

#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>

#include <Inventor/Qt/viewers/SoQtExaminerViewer.h>
#include <Inventor/SoPickedPoint.h>
#include <Inventor/SoSceneManager.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/actions/SoHandleEventAction.h>
#include <Inventor/actions/SoRayPickAction.h>
#include <Inventor/events/SoMouseButtonEvent.h>
#include <Inventor/lists/SbIntList.h>
#include <Inventor/nodes/SoCallback.h>
#include <Inventor/nodes/SoEventCallback.h>
#include <Inventor/nodes/SoFont.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Parameters.h"
#include "SoNetwork.h"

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

const char *const ratioPrefix = "Ratio=";
const char *const magneticFieldPrefix = "B=";
const char *const electricFieldPrefix = "E=";
const char *const particlesPrefix = "# of local Particles: ";

const char *const styleBalls = "Style : Balls";
const char *const styleTexture = "Style : 3D-Texture";
const char *const styleNothing = "Style : Nothing";
const char *const viewAll = "View : All";
const char *const viewSimple = "View : Simple";
const char *const viewNothing = "View : Nothing";
const char *const trajectoriesText = "Trajectories";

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

// Shows the new value in the label at once and has the group write the same
// text into this label on every computer.
void publishLabel(SoText2 *label, const char *prefix, float value) {
  const SbString text((prefix + floatToString(value)).c_str());
  label->string.setValue(text);

  SbTransaction *transaction = new SbTransaction();
  const int nodeIndex = overlayRoot ? overlayRoot->findChild(label) : -1;
  check(nodeIndex >= 0, "Wrong child index.");
  SbIntList path;
  path.append(nodeIndex);
  transactionNotifyRead(label->string, -2, transaction, overlayRoot, path, 1);
  transactionWrite(label->string, 0, 1, &text, transaction, overlayRoot, path);
  transaction->schedule();
}

void stepUp(float &value, float limit, float step) {
  if (value < limit) value += step;
}

void stepDown(float &value, float limit, float step) {
  if (value > limit) value -= step;
}

void setWhichChild(SoSwitch *node, int child) {
  if (node) node->whichChild = child;
}

// Runs the parameter control whose text is given. Returns whether one
// matched.
bool stepParameter(const SbString &text) {
  if (text == "E++") {
    stepUp(electricField, ELECTRIC_FIELD_STEPS.limit,
           ELECTRIC_FIELD_STEPS.step);
    publishLabel(electricFieldLabel, electricFieldPrefix, electricField);
  } else if (text == "E--") {
    stepDown(electricField, -ELECTRIC_FIELD_STEPS.limit,
             ELECTRIC_FIELD_STEPS.step);
    publishLabel(electricFieldLabel, electricFieldPrefix, electricField);
  } else if (text == "B++") {
    stepUp(magneticField, MAGNETIC_FIELD_STEPS.limit,
           MAGNETIC_FIELD_STEPS.step);
    publishLabel(magneticFieldLabel, magneticFieldPrefix, magneticField);
  } else if (text == "B--") {
    stepDown(magneticField, -MAGNETIC_FIELD_STEPS.limit,
             MAGNETIC_FIELD_STEPS.step);
    publishLabel(magneticFieldLabel, magneticFieldPrefix, magneticField);
  } else if (text == "Ratio++") {
    // Ratio never shows 0: the gap field would stop alternating.
    if (ratio < RATIO_STEPS.limit) {
      ratio += RATIO_STEPS.step;
      if (ratio == 0.0f) ratio += RATIO_STEPS.step;
    }
    publishLabel(ratioLabel, ratioPrefix, ratio);
  } else if (text == "Ratio--") {
    if (ratio > -RATIO_STEPS.limit) {
      ratio -= RATIO_STEPS.step;
      if (ratio == 0.0f) ratio -= RATIO_STEPS.step;
    }
    publishLabel(ratioLabel, ratioPrefix, ratio);
  } else {
    return false;
  }
  return true;
}

// Runs the control whose text the clicked node shows. Returns whether one
// matched.
bool actOnText(const SbString &text) {
  if (stepParameter(text)) {
    return true;
  } else if (text == trajectoriesText) {
    if (trajectoryChild == -1) {
      trajectoryChild = 0;
    } else if (trajectoryChild == 0) {
      trajectoryChild = -1;
    }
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
    viewLabel->string.setValue(viewSimple);
    setWhichChild(viewSwitch, 0);
    setWhichChild(viewDetailSwitch, -1);
  } else if (text == viewSimple) {
    viewLabel->string.setValue(viewNothing);
    setWhichChild(viewSwitch, -1);
    setWhichChild(viewDetailSwitch, -1);
  } else if (text == viewNothing) {
    viewLabel->string.setValue(viewAll);
    setWhichChild(viewSwitch, 0);
    setWhichChild(viewDetailSwitch, 0);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool overlayStepParameter(const char *label) {
  return label && stepParameter(SbString(label));
}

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
  font->name.setValue("Arial");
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
