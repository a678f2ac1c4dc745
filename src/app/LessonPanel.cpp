// The lesson's numbers in the window (LessonPanel.h).
#include "LessonPanel.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include <Inventor/SbViewVolume.h>
#include <Inventor/actions/SoGLRenderAction.h>
#include <Inventor/nodes/SoAnnotation.h>
#include <Inventor/nodes/SoCallback.h>
#include <Inventor/nodes/SoCamera.h>
#include <Inventor/nodes/SoFont.h>
#include <Inventor/nodes/SoLightModel.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoOrthographicCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "GraphCaptions.h"
#include "Parameters.h"
#include "RunControl.h"
#include "Settings.h"
#include "SoBallRoot.h"
#include "SoPerfGraph.h"

namespace {

// Follows one particle and shows its numbers as graphs and captions. createLessonPanel builds the
// nodes and keeps pointers to them in this namespace; they are valid until releaseLessonPanel
// clears them. sampleLessonPanel picks the particle, passes its position and velocity to the
// tracker, and hands the readout to the graphs and, at intervals, to writeCaptions. layoutPanel
// runs inside each GL render and moves the texts to match the graphs and the window size.
constexpr int GRAPHS = 3;
constexpr double CAPTION_INTERVAL = 0.1;  // seconds of the time of day
const char *const captionFont = "Arial";
constexpr float captionSize = 13.0f;
// The heading's baseline lies this far above the top graph's caption.
constexpr float headingLift = 18.0f;
// Fractions of the window: the graphs' size, left edge, the lowest one's
// bottom edge and the distance from one graph's bottom to the next. The
// three and their texts stay in the lower half, below the overlay's texts.
constexpr float GRAPH_WIDTH = 0.3f;
constexpr float GRAPH_HEIGHT = 0.09f;
constexpr float GRAPH_LEFT = 0.03f;
constexpr float LOWEST_GRAPH = 0.04f;
constexpr float GRAPH_PITCH = 0.13f;

// Holds the one reference this code takes; the other node pointers below are borrowed from the
// sub-graph under it.
SoSwitch *panelSwitch = nullptr;
SoPerfGraph *graphs[GRAPHS] = {nullptr, nullptr, nullptr};
SoText2 *captions[GRAPHS] = {nullptr, nullptr, nullptr};
SoTranslation *captionPlaces[GRAPHS] = {nullptr, nullptr, nullptr};
SoText2 *heading = nullptr;
SoTranslation *headingPlace = nullptr;
SoOrthographicCamera *panelCamera = nullptr;

lesson::ReadoutTracker tracker;
// While true, sampleLessonPanel does not move on to newly launched balls, even after the chosen
// one lands.
bool chosenByUser = false;
// False from a change of particle until the tracker gives its first readout; the captions show "-"
// meanwhile.
bool haveReadout = false;
lesson::Readout latest;
// Far in the past compared with the time of day, so the first sample writes the captions at once.
double lastCaptionTime = -1.0;
// Whether each ball was at the origin at the last sample: a ball that
// leaves it is the newest launched.
std::vector<char> wasAtOrigin;
int newestLaunched = -1;

// Only this computer's own balls are asked for their inFlight flag; another computer's ball counts
// as in flight while its position is away from the origin.
bool inFlightAnywhere(int ball) {
  if (ball < 0 || ball >= allBalls.getLength()) return false;
  if (localBalls.find(allBalls[ball]) >= 0) return allBalls[ball]->inFlight;
  return allBalls[ball]->myTranslation->translation.getValue() != SbVec3f(0, 0, 0);
}

// The newest ball to leave the origin: among this computer's own where it
// has any, else among all.
void noteLaunches() {
  const int n = allBalls.getLength();
  // Balls seen for the first time count as having been at the origin, so one already away from it
  // is noted as a launch.
  wasAtOrigin.resize(size_t(n), 1);
  const bool ownOnly = localBalls.getLength() > 0;
  for (int i = 0; i < n; ++i) {
    const bool atOrigin =
        allBalls[i]->myTranslation->translation.getValue() == SbVec3f(0, 0, 0);
    // When several balls leave in the same sample the highest index wins: of 3 and 7, 7 is kept.
    if (wasAtOrigin[size_t(i)] && !atOrigin &&
        (!ownOnly || localBalls.find(allBalls[i]) >= 0))
      newestLaunched = i;
    wasAtOrigin[size_t(i)] = atOrigin;
  }
}

std::string format(const char *pattern, double value) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

void layoutPanel(void *, SoAction *action) {
  // A callback node is called for other actions too, and those are not SoGLRenderAction, so the
  // cast below would be wrong for them.
  if (!action->isOfType(SoGLRenderAction::getClassTypeId()) || !panelCamera) return;
  const SbVec2s window =
      static_cast<SoGLRenderAction *>(action)->getViewportRegion().getWindowSize();
  if (window[0] <= 0 || window[1] <= 0) return;
  const float height = float(window[1]);
  // With the camera's height equal to the window's, one unit is one pixel and (0, 0) is the bottom
  // left corner: a 1000 x 750 window puts the camera at (500, 375).
  const SbVec3f position(float(window[0]) / 2.0f, height / 2.0f, 1.0f);
  // Fields are written only when their value differs, here and below: each write notifies the
  // scene, and one in every render would keep asking for another redraw.
  if (panelCamera->height.getValue() != height) panelCamera->height = height;
  if (panelCamera->aspectRatio.getValue() != float(window[0]) / height)
    panelCamera->aspectRatio = float(window[0]) / height;
  if (panelCamera->position.getValue() != position) panelCamera->position = position;
  for (int i = 0; i < GRAPHS; ++i) {
    const SbVec2f origin = captionOrigin(graphRectangle(graphs[i], window));
    const SbVec3f at(origin[0], origin[1], 0.0f);
    if (captionPlaces[i]->translation.getValue() != at) captionPlaces[i]->translation = at;
  }
  const SbVec2f top = captionOrigin(graphRectangle(graphs[0], window));
  const SbVec3f headingAt(top[0], top[1] + headingLift, 0.0f);
  if (headingPlace->translation.getValue() != headingAt)
    headingPlace->translation = headingAt;
}

void writeCaptions() {
  const char *graphNames[GRAPHS] = {"Kinetic energy", "Orbit radius", "Speed"};
  const char *units[GRAPHS] = {"m u^2/s^2", "u", "u/s"};
  const double values[GRAPHS] = {latest.kineticEnergy, latest.radius, latest.speed};
  for (int i = 0; i < GRAPHS; ++i) {
    const std::string text =
        std::string(graphNames[i]) + " [" + units[i] + "]: " +
        (haveReadout ? format("%.4g", values[i]) : std::string("-"));
    if (captions[i]->string[0] != text.c_str()) captions[i]->string.setValue(text.c_str());
  }
  std::string line;
  const int ball = tracker.followed();
  if (ball < 0) {
    line = "No particle in flight";
  } else {
    // ball is an index into the whole group's balls: with 50 per computer, ball 120 belongs to
    // computer 120 / 50 + 1 = 3. The max keeps a count of zero from dividing.
    line = "Particle " + std::to_string(ball) + " of computer " +
           std::to_string(ball / std::max(particleCount, 1) + 1) + "  t = " +
           format("%.2f s", lessonTime()) + "  orbit " +
           (haveReadout ? format("%.3g", latest.orbitFrequency) : std::string("-")) +
           " turns/s, gap field " +
           format("%.3g turns/s", lesson::gapFieldFrequency(magneticField, ratio));
    if (groupPaused()) line += "  (paused)";
  }
  // An unchanged line is not set again, which spares a redraw.
  if (heading->string[0] != line.c_str()) heading->string.setValue(line.c_str());
}

}  // namespace

SoNode *createLessonPanel() {
  // Drops the reference to an earlier panel before the pointers are overwritten.
  releaseLessonPanel();
  SoPerfGraph::init();
  panelSwitch = new SoSwitch;
  panelSwitch->ref();
  panelSwitch->whichChild = SO_SWITCH_NONE;
  SoSeparator *panel = new SoSeparator;
  panelSwitch->addChild(panel);
  for (int i = 0; i < GRAPHS; ++i) {
    graphs[i] = new SoPerfGraph;
    graphs[i]->horScreenOrigin.setValue(SoPerfGraph::LEFT);
    graphs[i]->horAlignment.setValue(SoPerfGraph::LEFT);
    // Bottom left, energy on top.
    graphs[i]->size.setValue(GRAPH_WIDTH, GRAPH_HEIGHT);
    // Graph 0 gets its bottom edge at 0.04 + 0.13 * 2 = 0.30 and graph 2 at 0.04; the pitch leaves
    // 0.04 of the window height between graphs.
    graphs[i]->position.setValue(GRAPH_LEFT,
                                 LOWEST_GRAPH + GRAPH_PITCH * float(GRAPHS - 1 - i));
    panel->addChild(graphs[i]);
  }
  // An annotation is drawn after the rest of the scene and on top of it, so particles cannot cover
  // the texts.
  SoSeparator *texts = new SoAnnotation;
  SoCallback *follow = new SoCallback;
  follow->setCallback(layoutPanel, nullptr);
  // Must come before the camera and the translations, so that they already have this frame's
  // values when they are traversed.
  texts->addChild(follow);
  panelCamera = new SoOrthographicCamera;
  // Stops the camera from adapting to the viewport by itself; layoutPanel sets its aspect ratio.
  panelCamera->viewportMapping = SoCamera::LEAVE_ALONE;
  texts->addChild(panelCamera);
  SoLightModel *unlit = new SoLightModel;
  unlit->model = SoLightModel::BASE_COLOR;
  texts->addChild(unlit);
  SoMaterial *colour = new SoMaterial;
  colour->diffuseColor.setValue(1.0f, 0.85f, 0.4f);
  texts->addChild(colour);
  SoFont *font = new SoFont;
  font->name.setValue(captionFont);
  font->size.setValue(captionSize);
  texts->addChild(font);
  // Each text has its own separator, otherwise its translation would add to those of the texts
  // after it.
  auto place = [&](SoTranslation *&at, SoText2 *&text) {
    SoSeparator *group = new SoSeparator;
    at = new SoTranslation;
    text = new SoText2;
    text->string.setValue("");
    group->addChild(at);
    group->addChild(text);
    texts->addChild(group);
  };
  for (int i = 0; i < GRAPHS; ++i) place(captionPlaces[i], captions[i]);
  place(headingPlace, heading);
  panel->addChild(texts);
  writeCaptions();
  return panelSwitch;
}

void releaseLessonPanel() {
  // May delete the whole sub-graph if nobody else holds it, so every borrowed pointer is cleared
  // along with it.
  if (panelSwitch) panelSwitch->unref();
  panelSwitch = nullptr;
  panelCamera = nullptr;
  heading = nullptr;
  headingPlace = nullptr;
  for (int i = 0; i < GRAPHS; ++i) {
    graphs[i] = nullptr;
    captions[i] = nullptr;
    captionPlaces[i] = nullptr;
  }
}

void setLessonPanelShown(bool shown) {
  if (panelSwitch) panelSwitch->whichChild = shown ? 0 : SO_SWITCH_NONE;
}

bool lessonPanelShown() {
  return panelSwitch && panelSwitch->whichChild.getValue() == 0;
}

void followParticle(int ball) {
  chosenByUser = ball >= 0;
  tracker.follow(ball);
  // Keeps the previous particle's numbers from appearing under the new one's name.
  haveReadout = false;
}

int followedParticle() { return tracker.followed(); }

bool latestReadout(lesson::Readout &readout) {
  // Without a readout the caller's variable is left untouched.
  if (haveReadout) readout = latest;
  return haveReadout;
}

// Reads the text nodes themselves, so the numbers can be up to CAPTION_INTERVAL older than
// latestReadout's.
std::string lessonPanelText() {
  if (!heading) return "";
  std::string text = heading->string[0].getString();
  for (int i = 0; i < GRAPHS; ++i) text += std::string("\n") + captions[i]->string[0].getString();
  return text;
}

void sampleLessonPanel() {
  // Only a missing panel stops the sampling; a hidden one goes on, so its graphs have their
  // history when it is shown.
  if (!panelSwitch) return;
  noteLaunches();
  int ball = tracker.followed();
  if (ball >= allBalls.getLength()) ball = -1;
  // The default choice follows one particle until it lands.
  if (!chosenByUser && (ball < 0 || !inFlightAnywhere(ball)) &&
      newestLaunched != ball && newestLaunched >= 0 && inFlightAnywhere(newestLaunched)) {
    tracker.follow(newestLaunched);
    haveReadout = false;
    ball = newestLaunched;
  }
  if (ball >= 0) {
    Ball *followed = allBalls[ball];
    const bool own = localBalls.find(followed) >= 0;
    const SbVec3f position = followed->myTranslation->translation.getValue();
    const float rest[3] = {0, 0, 0};
    // Own balls give their velocity, or zero when not in flight; for another computer's ball null
    // is passed and the tracker has only the positions.
    const float *velocity = own ? (followed->inFlight ? followed->velocity : rest) : nullptr;
    lesson::Readout readout;
    if (tracker.sample(lessonTime(), position, velocity, magneticField, ratio, readout)) {
      latest = readout;
      haveReadout = true;
      // Paused, the graphs stand still as the particles do.
      if (!groupPaused() && graphs[0]) {
        graphs[0]->addValue(readout.kineticEnergy);
        graphs[1]->addValue(readout.radius);
        graphs[2]->addValue(readout.speed);
      }
    }
  }
  const double now = SbTime::getTimeOfDay().getValue();
  // The second test covers a clock that was set back, which would otherwise stop the captions
  // until it caught up.
  if (heading && (now - lastCaptionTime >= CAPTION_INTERVAL || now < lastCaptionTime)) {
    lastCaptionTime = now;
    writeCaptions();
  }
}

// Projects each ball to window fractions and compares its distance from the click in pixels.
int particleNearClick(SoCamera *camera, const SbVec2s &windowSize,
                      const SbVec2f &point, float maxPixels) {
  if (!camera || windowSize[0] <= 0 || windowSize[1] <= 0) return -1;
  const float aspect = float(windowSize[0]) / float(windowSize[1]);
  const SbViewVolume volume = camera->getViewVolume(aspect);
  SoBallRoot *root = ballRoot && ballRoot->isOfType(SoBallRoot::getClassTypeId())
                         ? static_cast<SoBallRoot *>(ballRoot)
                         : nullptr;
  int nearest = -1;
  // Distances stay squared: with maxPixels 10 the limit is 100, and a ball 6 and 8 pixels away (36
  // + 64) still counts. At equal distance the later ball wins.
  float best = maxPixels * maxPixels;
  for (int i = 0; i < allBalls.getLength(); ++i) {
    // Hidden balls keep their index and position, so a click could otherwise pick one that is not
    // drawn.
    if (root && root->isHidden(i)) continue;
    SbVec3f screen;
    volume.projectToScreen(allBalls[i]->myTranslation->translation.getValue(), screen);
    if (screen[2] > 1.0f) continue;  // behind the camera
    // Each axis is scaled by its own size: 0.01 is 10 pixels across a width of 1000 but 7.5 up a
    // height of 750.
    const float dx = (screen[0] - point[0]) * float(windowSize[0]);
    const float dy = (screen[1] - point[1]) * float(windowSize[1]);
    const float d = dx * dx + dy * dy;
    if (d <= best) {
      best = d;
      nearest = i;
    }
  }
  return nearest;
}
