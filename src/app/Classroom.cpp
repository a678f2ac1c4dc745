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
#include "Settings.h"
#include "SoBallRoot.h"
#include "Viewer.h"
#include "World.h"

namespace {

// How far a colour scaled to full strength is moved towards white.
constexpr float LIGHTEN = 0.35f;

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
    if (bright) {
      float light[3];
      classroomColour(rgb, light);
      std::copy(light, light + 3, rgb);
    }
    SoMaterial *material = allBalls[k]->myMaterial;
    const SbColor colour(rgb[0], rgb[1], rgb[2]);
    // An unchanged value is not written: a write notifies the scene.
    if (material->diffuseColor.getNum() != 1 || material->diffuseColor[0] != colour)
      material->diffuseColor.setValue(colour);
  }
}

}  // namespace

void classroomColour(const float rgb[3], float out[3]) {
  const float largest = std::max({rgb[0], rgb[1], rgb[2]});
  for (int i = 0; i < 3; ++i) {
    const float full = largest > 0.0f ? rgb[i] / largest : 0.0f;
    out[i] = full + (1.0f - full) * LIGHTEN;
  }
}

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
