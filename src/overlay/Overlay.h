// The control overlay: texts in the window's top-left corner that show the
// shared parameters and this computer's particle count, and that step the
// parameters, cycle the display style and view, and toggle the trajectories
// when clicked. The three parameter labels are also the parameters' shared
// form: the group carries their texts, and the tick parses them back.
#pragma once

#include <string>

class SbViewportRegion;
class SoAction;
class SoEvent;
class SoEventCallback;
class SoNode;
class SoOrthographicCamera;
class SoQtExaminerViewer;
class SoSeparator;
class SoSwitch;
class SoText2;

// The overlay's top node. Written by the world scene from createOverlay's
// result; transactions on the parameter labels are addressed relative to it.
extern SoSeparator *overlayRoot;
// The overlay's own camera. Written by createOverlay.
extern SoOrthographicCamera *overlayCamera;
// "Style : ..." text. Written by createOverlay.
extern SoText2 *styleLabel;
// "View : ..." text. Written by createOverlay.
extern SoText2 *viewLabel;
// "# of local Particles: n" text. Written by createOverlay.
extern SoText2 *particlesLabel;
// "Ratio=..." text. Written by createOverlay.
extern SoText2 *ratioLabel;
// "B=..." text. Written by createOverlay.
extern SoText2 *magneticFieldLabel;
// "E=..." text. Written by createOverlay.
extern SoText2 *electricFieldLabel;

// Particles shown as 0 balls, 1 density volume, -1 nothing. Written by
// overlay clicks; the tick computes the density only while it is 1.
extern int styleChild;
// Switch between the particles and the density volume. Written by the world
// scene; the overlay sets its whichChild.
extern SoSwitch *styleSwitch;
// Outer switch of the accelerator geometry. Written by the world scene; the
// overlay sets its whichChild.
extern SoSwitch *viewSwitch;
// Inner switch holding the geometry that the simple view leaves out. Written
// by the world scene; the overlay sets its whichChild.
extern SoSwitch *viewDetailSwitch;

// Builds the overlay and returns its top node, not yet referenced. The labels
// show the current parameters. viewer is only handed to the click handler as
// its user data and may be null.
SoSeparator *createOverlay(SoQtExaminerViewer *viewer);

// A number as the labels show it: general notation with six significant
// digits, never "-0".
std::string floatToString(float value);

// Callback of the overlay's SoCallback node: on render traversals, fits the
// overlay camera to the window so that the texts keep their pixel size and
// their distance from the top-left corner.
void overlayLayoutCallback(void *userData, SoAction *action);

enum OverlayPressResult {
  OVERLAY_PRESS_IGNORED,  // not a left press, or nothing under the pointer
  OVERLAY_PRESS_HANDLED,  // something picked, but no control acted
  OVERLAY_PRESS_ACTED     // an overlay control acted
};

// Acts on a left press at the event's position: picks sceneGraph through
// region and, when the nearest object is a control text, does what it says.
// A viewer that keeps mouse presses for navigation calls this itself.
OverlayPressResult overlayHandlePress(const SoEvent *event,
                                      const SbViewportRegion &region,
                                      SoNode *sceneGraph);

// Steps the shared parameter that a control text names ("B++", "B--",
// "E++", "E--", "Ratio++", "Ratio--") exactly as a click on that text does,
// and shares the new value with the group. False, and nothing done, for any
// other text. For other ways of clicking, such as the web view's buttons.
bool overlayStepParameter(const char *label);

// Event callback for mouse-button events. userData is the viewer, or null
// when the scene is driven without a window (then the handle-event action's
// viewport and the root of its path are used). Marks the event handled
// whenever the press picked something.
void overlayMouseCallback(void *userData, SoEventCallback *node);
