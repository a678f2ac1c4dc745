// The program's examiner viewer.
#include "Viewer.h"

#include <QWidget>
#include <cstdlib>

#include <Inventor/SbRotation.h>
#include <Inventor/SoSceneManager.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/events/SoKeyboardEvent.h>
#include <Inventor/events/SoMouseButtonEvent.h>
#include <Inventor/nodes/SoCamera.h>

#include "Classroom.h"
#include "LessonPanel.h"
#include "Overlay.h"
#include "ReplayPlayer.h"
#include "RunControl.h"

// The offset is a unit axis times distance: focal point (1, 2, 3), distance 10 and TOP_VIEW put
// the camera at (1, 12, 3). The up vector must not be parallel to the line of sight, so the view
// from above takes -z instead of +y.
void aimCamera(SoCamera *camera, const SbVec3f &focalPoint, float distance,
               StandardView view) {
  const bool top = view == TOP_VIEW;
  const SbVec3f towardsCamera = top ? SbVec3f(0, 1, 0) : SbVec3f(0, 0, 1);
  const SbVec3f up = top ? SbVec3f(0, 0, -1) : SbVec3f(0, 1, 0);
  camera->position.setValue(focalPoint + towardsCamera * distance);
  camera->pointAt(focalPoint, up);
  // pointAt sets the orientation alone. The examiner viewer turns about the point at focalDistance
  // along the line of sight, so this makes later drags rotate around focalPoint.
  camera->focalDistance.setValue(distance);
}

VelotrixViewer::VelotrixViewer(QWidget *parent, const char *name,
                               SbBool embed, SoQtFullViewer::BuildFlag flag,
                               SoQtViewer::Type type)
    : SoQtExaminerViewer(parent, name, embed, flag, type),
      homeFocalPoint(0, 0, 0) {
  // The electrodes are half transparent and come first in the scene. Drawn
  // after the opaque shapes, back to front, they let the particles and the
  // density volume inside the machine show through them; drawn in scene
  // order they would hide them in their depth.
  setTransparencyType(SoGLRenderAction::SORTED_OBJECT_BLEND);
}

void VelotrixViewer::saveHomePosition() {
  SoQtExaminerViewer::saveHomePosition();
  SoCamera *camera = getCamera();
  if (!camera) return;
  SbVec3f direction;
  // A camera without rotation looks along -z. Turned by the orientation, that vector leads from
  // the camera to the focal point: from (0, 0, 20) with focal distance 20 it reaches (0, 0, 0).
  camera->orientation.getValue().multVec(SbVec3f(0, 0, -1), direction);
  homeDistance = camera->focalDistance.getValue();
  homeFocalPoint = camera->position.getValue() + direction * homeDistance;
}

void VelotrixViewer::showStandardView(StandardView view) {
  SoCamera *camera = getCamera();
  // homeDistance stays 0 until saveHomePosition has run with a camera, so before that there is no
  // point to look at.
  if (!camera || homeDistance <= 0.0f) return;
  // A spin still running would turn the camera away from the view set next.
  if (isAnimating()) stopAnimating();
  aimCamera(camera, homeFocalPoint, homeDistance, view);
}

void VelotrixViewer::setFullScreenWindow(bool on) {
  QWidget *window = getWidget() ? getWidget()->window() : nullptr;
  if (!window) return;
  if (on)
    window->showFullScreen();
  else
    window->showNormal();
}

bool VelotrixViewer::isFullScreenWindow() const {
  QWidget *window = getWidget() ? getWidget()->window() : nullptr;
  return window && window->isFullScreen();
}

// Returning TRUE ends an event here. The replay is asked first, then the overlay, and what none of
// the branches takes goes to the base class for navigation.
SbBool VelotrixViewer::processSoEvent(const SoEvent *const event) {
  if (replayHandlesEvent(event)) return TRUE;
  if (isViewing() && SoMouseButtonEvent::isButtonPressEvent(
                         event, SoMouseButtonEvent::BUTTON1)) {
    const OverlayPressResult result = overlayHandlePress(
        event, getViewportRegion(), getSceneManager()->getSceneGraph());
    if (result == OVERLAY_PRESS_ACTED) return TRUE;
    // There is no return here: the press goes on to the base class, which may start a turn.
    // Whether it was a click is known at the release.
    pressedAt = event->getPosition();
  }
  // A click that did not turn the view, on a particle: the lesson panel
  // follows it.
  if (SoMouseButtonEvent::isButtonReleaseEvent(event, SoMouseButtonEvent::BUTTON1) &&
      pressedAt[0] >= 0) {
    const SbVec2s at = event->getPosition();
    // With a slack of 3, a press at (100, 100) released at (103, 98) is a click; released at (104,
    // 100) it is a turn.
    const bool still = std::abs(at[0] - pressedAt[0]) <= CLICK_SLACK_PIXELS &&
                       std::abs(at[1] - pressedAt[1]) <= CLICK_SLACK_PIXELS;
    // Back to the "no press" mark, so that the release after a press the overlay took is not
    // measured against an older position.
    pressedAt = SbVec2s(-1, -1);
    const SbVec2s size = getViewportRegion().getWindowSize();
    if (still && lessonPanelShown()) {
      const int ball = particleNearClick(
          getCamera(), size,
          SbVec2f(float(at[0]) / float(size[0]), float(at[1]) / float(size[1])),
          PICK_RADIUS_PIXELS);
      if (ball >= 0) followParticle(ball);
    }
  }
  if (SO_KEY_PRESS_EVENT(event, G)) {
    setLessonPanelShown(!lessonPanelShown());
    return TRUE;
  }
  if (SO_KEY_PRESS_EVENT(event, T)) {
    showStandardView(TOP_VIEW);
    return TRUE;
  }
  if (SO_KEY_PRESS_EVENT(event, F)) {
    showStandardView(FRONT_VIEW);
    return TRUE;
  }
  if (SO_KEY_PRESS_EVENT(event, C)) {
    setClassroomLook(!classroomLookOn(), this);
    return TRUE;
  }
  if (SO_KEY_PRESS_EVENT(event, F11)) {
    setFullScreenWindow(!isFullScreenWindow());
    return TRUE;
  }
  // Pause or resume, and reset, for the whole group.
  if (SO_KEY_PRESS_EVENT(event, P)) return handleRunKey('p') ? TRUE : FALSE;
  // A key that handleRunKey declines gives FALSE and is not passed to the base class.
  if (SO_KEY_PRESS_EVENT(event, R)) return handleRunKey('r') ? TRUE : FALSE;
  if (SO_KEY_PRESS_EVENT(event, HOME) || SO_KEY_PRESS_EVENT(event, H)) {
    if (isAnimating()) stopAnimating();
    resetToHomePosition();
    return TRUE;
  }
  return SoQtExaminerViewer::processSoEvent(event);
}
