// Every computer's paths in the classroom look, and the fading of ended ones.
#include "Paths.h"

#include <algorithm>
#include <deque>

#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoDrawStyle.h>
#include <Inventor/nodes/SoLineSet.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSwitch.h>

#include "Ball.h"
#include "Classroom.h"
#include "Overlay.h"
#include "Parameters.h"
#include "World.h"

SoSeparator *fadingPaths = nullptr;

namespace {

// The width of every path's line, as Ball draws them.
constexpr float PATH_LINE_WIDTH = 4.0f;

struct Fading {
  SoSeparator *line;
  SoMaterial *material;
  SbTime ended;  // zero until the first followPaths after it ended
};
std::deque<Fading> fading;

bool pathsOfEveryComputer() {
  return classroomLookOn() && styleChild == 0 && trajectoryChild == 0;
}

// Hangs fadingPaths into the scene right after the particles' style switch,
// so that it is drawn with them and shown only in the balls style.
bool ensureFadingRoot() {
  if (fadingPaths) return true;
  if (!sceneRoot || !styleSwitch) return false;
  const int at = sceneRoot->findChild(styleSwitch);
  if (at < 0) return false;
  fadingPaths = new SoSeparator;
  sceneRoot->insertChild(fadingPaths, at + 1);
  return true;
}

void removeOldest() {
  fadingPaths->removeChild(fading.front().line);
  fading.pop_front();
}

void pathEnded(const Ball &ball) {
  if (!pathsOfEveryComputer() || !ensureFadingRoot()) return;
  if (int(fading.size()) >= MOST_FADING_PATHS) removeOldest();
  const int count = std::min(ball.numPoints, ball.myCoordinates->point.getNum());
  if (count < 2) return;

  SoSeparator *line = new SoSeparator;
  SoMaterial *material = new SoMaterial;
  material->diffuseColor.setValue(ball.myMaterial->diffuseColor[0]);
  material->transparency.setValue(0.0f);
  line->addChild(material);
  SoDrawStyle *style = new SoDrawStyle;
  style->lineWidth.setValue(PATH_LINE_WIDTH);
  line->addChild(style);
  SoCoordinate3 *coordinates = new SoCoordinate3;
  coordinates->point.setValues(0, count, ball.myCoordinates->point.getValues(0));
  line->addChild(coordinates);
  SoLineSet *set = new SoLineSet;
  set->numVertices.setValue(count);
  line->addChild(set);
  fadingPaths->addChild(line);
  fading.push_back({line, material, SbTime::zero()});
}

void fadeEndedPaths(SbTime now) {
  if (!fadingPaths) return;
  // Leaving the look (or hiding paths) ends every fade at once.
  const bool shown = pathsOfEveryComputer();
  while (!fading.empty()) {
    Fading &oldest = fading.front();
    if (oldest.ended == SbTime::zero()) oldest.ended = now;
    if (shown && (now - oldest.ended).getValue() < PATH_FADE_SECONDS) break;
    removeOldest();
  }
  for (Fading &path : fading) {
    if (path.ended == SbTime::zero()) path.ended = now;
    const float gone = float((now - path.ended).getValue() / PATH_FADE_SECONDS);
    const float transparency = std::clamp(gone, 0.0f, 1.0f);
    if (path.material->transparency[0] != transparency)
      path.material->transparency.setValue(transparency);
  }
}

}  // namespace

void startPaths() { Ball::setPathEndCallback(pathEnded); }

void followPaths(SbTime now) {
  const bool every = classroomLookOn();
  // This computer's block is stepped, and its paths grown, by the tick.
  const int ownFirst = localBalls.getLength() > 0 ? allBalls.find(localBalls[0]) : -1;
  const int ownEnd = ownFirst >= 0 ? ownFirst + localBalls.getLength() : -1;
  for (int k = 0; k < allBalls.getLength(); ++k) {
    if (k >= ownFirst && k < ownEnd) continue;
    allBalls[k]->tracePosition(every);
  }
  fadeEndedPaths(now);
}

int fadingPathCount() { return int(fading.size()); }
