// The program's examiner viewer.
#include "Viewer.h"

#include <Inventor/SoSceneManager.h>
#include <Inventor/events/SoMouseButtonEvent.h>

#include "Overlay.h"

VelotrixViewer::VelotrixViewer(QWidget *parent, const char *name,
                               SbBool embed, SoQtFullViewer::BuildFlag flag,
                               SoQtViewer::Type type)
    : SoQtExaminerViewer(parent, name, embed, flag, type) {}

SbBool VelotrixViewer::processSoEvent(const SoEvent *const event) {
  if (isViewing() && SoMouseButtonEvent::isButtonPressEvent(
                         event, SoMouseButtonEvent::BUTTON1)) {
    const OverlayPressResult result = overlayHandlePress(
        event, getViewportRegion(), getSceneManager()->getSceneGraph());
    if (result == OVERLAY_PRESS_ACTED) return TRUE;
  }
  return SoQtExaminerViewer::processSoEvent(event);
}
