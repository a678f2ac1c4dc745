// The program's examiner viewer. In viewing (rotate) mode the examiner viewer
// keeps mouse presses for navigation; this one lets a left press on an
// overlay control act on the control first, and rotates as usual otherwise.
// Keys in the window turn the camera to the standard views of the machine:
// T from above, along the magnetic field (the particles' orbits show as
// rings), F from the front, Home or H back to the start view. P pauses or
// resumes and R resets the whole group; G shows the lesson panel, and a
// click on a particle (with the panel shown) has it follow that one.
#pragma once

#include <Inventor/SbVec2s.h>
#include <Inventor/SbVec3f.h>
#include <Inventor/Qt/viewers/SoQtExaminerViewer.h>

class SoCamera;

enum StandardView {
  TOP_VIEW,   // from +y, looking down; x to the right, -z up on the screen
  FRONT_VIEW  // from +z; x to the right, y up
};

// Puts camera at distance from focalPoint on the side the view names,
// looking at focalPoint.
void aimCamera(SoCamera *camera, const SbVec3f &focalPoint, float distance,
               StandardView view);

class VelotrixViewer : public SoQtExaminerViewer {
public:
  VelotrixViewer(QWidget *parent, const char *name, SbBool embed,
                 SoQtFullViewer::BuildFlag flag, SoQtViewer::Type type);

  // Also keeps the home camera's focal point and distance, which the
  // standard views look from.
  void saveHomePosition() override;
  // Turns the camera to a standard view of the home position's focal point,
  // from the home position's distance.
  void showStandardView(StandardView view);
  // The window that holds the viewer fills the screen (key F11,
  // --fullscreen), or is a window again.
  void setFullScreenWindow(bool on);
  bool isFullScreenWindow() const;

protected:
  SbBool processSoEvent(const SoEvent *const event) override;

private:
  // A press and its release this close together are a click, not a turn.
  static constexpr short CLICK_SLACK_PIXELS = 3;
  static constexpr float PICK_RADIUS_PIXELS = 12.0f;
  SbVec2s pressedAt{-1, -1};
  SbVec3f homeFocalPoint;
  float homeDistance = 0.0f;
};
