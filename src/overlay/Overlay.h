// The control overlay: texts in the window's top-left corner that show the
// shared parameters and this computer's particle count, and that step the
// parameters, cycle the display style and view, and toggle the trajectories
// when clicked. The three parameter labels are also the parameters' shared
// form: the group carries their texts (SharedParameters.h steps and shares
// them), and the tick parses them back.
#pragma once

#include <string>
#include <vector>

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

// How much of the machine shows; the view label cycles through them in this
// order.
enum OverlayView {
  VIEW_ALL,     // "View : All": both view switches show their geometry
  VIEW_SIMPLE,  // "View : Simple": the detail geometry hidden
  VIEW_NOTHING  // "View : Nothing": no geometry
};

// Shows view as a click on the view label that leads to it does: the label's
// text and both view switches. Local to this computer.
void setOverlayView(OverlayView view);
// The view the view label shows (VIEW_ALL before the overlay exists).
OverlayView overlayView();

// Shows (true) or hides the trajectories, as the "Trajectories" text does.
void setTrajectoriesShown(bool shown);
bool trajectoriesShown();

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

// Where a text's ink lies around its origin (the left end of its
// baseline), in pixels: x to the right, y up.
struct OverlayTextExtent {
  float left, right, bottom, top;
};
// The ink of text in font at size, as the scene-graph library lays it out.
OverlayTextExtent measureOverlayText(const std::string &text, const char *font,
                                     float size);

// The largest font size, at most 20, at which every text the overlay can
// show in a column ends at least 8 pixels before the next column starts.
float fittingFontSize(const char *font);

// Where the overlay draws its texts now, in window pixels from the
// top-left corner (y down), each with the text it shows; the mark that
// follows "Trajectories" (filled while they are shown) comes right after
// it, with mark set.
struct OverlayTextBox {
  std::string text;
  float left, top, right, bottom;
  bool mark;
};
std::vector<OverlayTextBox> overlayTextBoxes();

// Draws, in the current GL context of a window of width x height pixels, a
// dark box behind each text and the trajectories' mark. Called by the
// layout callback before the texts are drawn.
void drawBacking(int width, int height);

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

// Event callback for mouse-button events. userData is the viewer, or null
// when the scene is driven without a window (then the handle-event action's
// viewport and the root of its path are used). Marks the event handled
// whenever the press picked something.
void overlayMouseCallback(void *userData, SoEventCallback *node);
