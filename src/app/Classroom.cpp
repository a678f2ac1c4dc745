// The classroom look, turned on and off.
#include "Classroom.h"

#include <algorithm>
#include <cmath>

#include <Inventor/SbRotation.h>
#include <Inventor/SbViewportRegion.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>

#include "Ball.h"
#include "Overlay.h"
#include "Palette.h"
#include "Settings.h"
#include "SoBallRoot.h"
#include "Viewer.h"
#include "World.h"

namespace {

// What the look replaced, brought back when it is turned off.
struct Replaced {
  bool on = false;
  SoCamera *camera = nullptr;
  SbVec3f position;
  SbRotation orientation;
  float focalDistance = 0.0f;
  OverlayView view = VIEW_ALL;
  bool trajectories = false;
};
Replaced replaced;

SoBallRoot *ballRootNode() {
  if (!ballRoot || !ballRoot->isOfType(SoBallRoot::getClassTypeId())) return nullptr;
  return static_cast<SoBallRoot *>(ballRoot);
}

// Every particle in its computer's colour, bright or as built.
void colourParticles(bool bright) {
  const int perComputer = std::max(particleCount, 1);
  for (int k = 0; k < allBalls.getLength(); ++k) {
    float rgb[3];
    blockColour(k / perComputer, rgb);
    const SbColor colour = bright ? classroomParticleColour(k / perComputer)
                                  : SbColor(rgb[0], rgb[1], rgb[2]);
    SoMaterial *material = allBalls[k]->myMaterial;
    // An unchanged value is not written: a write notifies the scene.
    if (material->diffuseColor.getNum() != 1 || material->diffuseColor[0] != colour)
      material->diffuseColor.setValue(colour);
  }
}

}  // namespace

void frameOrbitsFromAbove(SoCamera *camera, const SbViewportRegion &region) {
  const float aspect = region.getViewportAspectRatio();
  // The half extent the view must show along its shorter side.
  float half = CLASSROOM_ORBIT_RADIUS / CLASSROOM_FILL;
  // Taller than wide: the width is the shorter side, the camera's height
  // covers it divided by the aspect.
  if (aspect > 0.0f && aspect < 1.0f) half /= aspect;
  float distance = half;
  if (camera->isOfType(SoPerspectiveCamera::getClassTypeId())) {
    const float angle = static_cast<SoPerspectiveCamera *>(camera)->heightAngle.getValue();
    distance = half / std::tan(angle / 2.0f);
  } else if (camera->isOfType(SoOrthographicCamera::getClassTypeId())) {
    static_cast<SoOrthographicCamera *>(camera)->height = 2.0f * half;
    distance = 2.0f * half;
  }
  aimCamera(camera, SbVec3f(0, 0, 0), distance, TOP_VIEW);
}

void setClassroomLook(bool on, SoCamera *camera, const SbViewportRegion &region) {
  if (on == replaced.on) return;
  SoBallRoot *balls = ballRootNode();
  if (on) {
    replaced.camera = camera;
    if (camera) {
      replaced.position = camera->position.getValue();
      replaced.orientation = camera->orientation.getValue();
      replaced.focalDistance = camera->focalDistance.getValue();
      frameOrbitsFromAbove(camera, region);
    }
    replaced.view = overlayView();
    replaced.trajectories = trajectoriesShown();
    setOverlayView(VIEW_SIMPLE);
    setTrajectoriesShown(true);
    colourParticles(true);
    setMachineClassroomColours(simpleGeometry, true);
    if (balls) balls->setMinimumPixelSize(CLASSROOM_DOT_PIXELS);
  } else {
    // The camera the look aimed, even if the viewer has another by now.
    if (SoCamera *aimed = replaced.camera) {
      aimed->position = replaced.position;
      aimed->orientation = replaced.orientation;
      aimed->focalDistance = replaced.focalDistance;
    }
    setOverlayView(replaced.view);
    setTrajectoriesShown(replaced.trajectories);
    colourParticles(false);
    setMachineClassroomColours(simpleGeometry, false);
    if (balls) balls->setMinimumPixelSize(0.0f);
  }
  replaced.on = on;
}

bool classroomLookOn() { return replaced.on; }

void setClassroomLook(bool on, VelotrixViewer *viewer) {
  if (on == replaced.on) return;
  if (viewer->isAnimating()) viewer->stopAnimating();
  setClassroomLook(on, viewer->getCamera(), viewer->getViewportRegion());
}
