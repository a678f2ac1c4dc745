// Playing a recording (ReplayPlayer.h).
#include "ReplayPlayer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <Inventor/Qt/SoQt.h>
#include <Inventor/SbTime.h>
#include <Inventor/events/SoKeyboardEvent.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoTimerSensor.h>

#include "Ball.h"
#include "Classroom.h"
#include "Console.h"
#include "LessonPanel.h"
#include "Overlay.h"
#include "SharedParameters.h"
#include "Parameters.h"
#include "RecordingReader.h"
#include "RunControl.h"
#include "Settings.h"
#include "Signals.h"
#include "SoBallRoot.h"
#include "SoNetwork.h"
#include "Viewer.h"
#include "WebView.h"
#include "Windowless.h"
#include "World.h"

namespace {

// The keys double or halve the speed, so from 1 it steps through 0.25, 0.5, 2 and 4 and meets both
// bounds exactly.
constexpr double SLOWEST = 0.25, FASTEST = 4.0;
constexpr double SEEK_STEP = 10.0;
constexpr double FRAME_INTERVAL = 1.0 / 60.0;
constexpr short WINDOW_WIDTH = 1000, WINDOW_HEIGHT = 750;
constexpr int EXIT_REPLAY_FILE = 7;

// The state of the one replay. frame moves clock on, and catchUp applies the ticks up to it,
// taking chunks from the file through load one at a time. replaySeek is the other way to move
// clock, and it also chooses the chunk to go on from.
struct Player {
  std::string path;
  vrec::Header header;
  std::vector<vrec::ChunkEntry> index;
  std::string damage;
  double end = 0;          // wall seconds of the last tick
  double clock = 0;        // where the replay stands, in the recording's wall seconds
  double speed = 1.0;
  bool paused = false;
  size_t chunk = 0;        // the chunk ticks came from
  std::vector<vrec::Tick> ticks;
  size_t next = 0;         // the next tick of ticks to apply
  // Negative until the first frame, which then moves the clock by nothing.
  double lastFrame = -1;
  bool toldEnd = false;
  bool active = false;
} player;

// Puts one recorded tick into the scene. A tick names only the particles that changed and the
// others stay where they are, so ticks must be applied in order, starting from one with every
// position.
void apply(const vrec::Tick &tick) {
  for (const vrec::PositionChange &c : tick.changes)
    allBalls[int(c.ball)]->myTranslation->translation.setValue(c.position[0], c.position[1],
                                                               c.position[2]);
  magneticField = tick.magneticField;
  electricField = tick.electricField;
  ratio = tick.ratio;
  if (magneticFieldLabel) magneticFieldLabel->string.setValue(("B=" + floatToString(magneticField)).c_str());
  if (electricFieldLabel) electricFieldLabel->string.setValue(("E=" + floatToString(electricField)).c_str());
  if (ratioLabel) ratioLabel->string.setValue(("Ratio=" + floatToString(ratio)).c_str());
  // One bit for each particle, lowest bit first: particle 10 is bit 2 of byte 1. A set bit means
  // visible, hence the inverted value for setHidden. A tick without these bits leaves the
  // visibility as it was.
  if (!tick.visible.empty() && ballRoot && ballRoot->isOfType(SoBallRoot::getClassTypeId())) {
    SoBallRoot *root = static_cast<SoBallRoot *>(ballRoot);
    for (int i = 0; i < allBalls.getLength(); ++i)
      root->setHidden(i, 1, (tick.visible[size_t(i) / 8] >> (i % 8) & 1) ? FALSE : TRUE);
  }
  // This is the pause of the recorded run, which is separate from player.paused, the pause of the
  // replay.
  showRecordedRun(tick.lessonTime, (tick.flags & vrec::TICK_PAUSED) != 0);
}

// Replaces the ticks in memory with those of the given chunk and starts at its first. False means
// that there is nothing to play from it, either because it lies past the index or because reading
// failed.
bool load(size_t chunk) {
  player.ticks.clear();
  player.next = 0;
  player.chunk = chunk;
  if (chunk >= player.index.size()) return false;
  std::string error;
  if (!vrec::readChunkAt(player.path, player.header.balls, player.index[chunk].offset,
                         player.ticks, error)) {
    std::fprintf(stderr, "Cannot go on playing \"%s\": %s.\n", player.path.c_str(),
                 error.c_str());
    // Drops the unreadable chunk and all after it from the index, so that playing stops before it
    // and the failure is not reported again at every frame.
    player.index.resize(chunk);
    return false;
  }
  return true;
}

// Applies every tick up to the player's clock.
void catchUp() {
  for (;;) {
    // Goes round again after a load instead of using the first tick directly, since a chunk could
    // turn out to hold none.
    if (player.next >= player.ticks.size()) {
      if (!load(player.chunk + 1)) return;
      continue;
    }
    const vrec::Tick &tick = player.ticks[player.next];
    // The first tick beyond the clock stays at next, where a later frame finds it.
    if (tick.wallSeconds > player.clock) return;
    apply(tick);
    ++player.next;
  }
}

void showStatus() {
  if (!particlesLabel) return;
  char text[160];
  std::snprintf(text, sizeof text, "Replay %.1f / %.1f s  x%g%s", player.clock, player.end,
                player.speed, player.paused ? "  (paused)" : "");
  // Sets the label only when its text differs, so a paused replay does not notify the scene at
  // every frame.
  if (particlesLabel->string[0] != text) particlesLabel->string.setValue(text);
}

void frame(void *, SoSensor *) {
  const double now = SbTime::getTimeOfDay().getValue();
  // The clock follows the measured time between frames, not the timer's interval, so a late frame
  // loses nothing: 0.02 s at speed 4 moves it by 0.08 s. lastFrame is kept up while paused too,
  // otherwise resuming would jump over the length of the pause.
  const double dt = player.lastFrame < 0 ? 0.0 : now - player.lastFrame;
  player.lastFrame = now;
  if (!player.paused) player.clock = std::min(player.end, player.clock + dt * player.speed);
  if (!noWindow && ballRoot) {
    // A catch-up can change thousands of fields. Notification is held back meanwhile, and a single
    // touch afterwards announces them together; it must follow the restore, or it would be held
    // back as well.
    const SbBool was = ballRoot->enableNotify(FALSE);
    catchUp();
    ballRoot->enableNotify(was);
    ballRoot->touch();
  } else {
    catchUp();
  }
  if (player.clock >= player.end && !player.toldEnd) {
    player.toldEnd = true;
    std::printf("The replay reached the end of the recording (%.1f s)%s.\n", player.end,
                player.damage.empty() ? "" : ", where it is damaged");
    std::fflush(stdout);
  }
  // Going back from the end lets the message appear again when the end is next reached.
  if (player.clock < player.end) player.toldEnd = false;
  sampleLessonPanel();
  showStatus();
  feedWebView();
  // Without a window no key events reach replayHandlesEvent, so the console's keys are read here,
  // one poll a frame.
  if (noWindow) {
    const int key = pollKey();
    if (key == ' ' || key == 'p' || key == 'P') replayTogglePause();
    else if (key == '+') replaySetSpeed(player.speed * 2);
    else if (key == '-') replaySetSpeed(player.speed / 2);
    else if (key == ',') replaySeek(player.clock - SEEK_STEP);
    else if (key == '.') replaySeek(player.clock + SEEK_STEP);
    else if (key == '0') replaySeek(0);
  }
}

bool takeWebControl(const std::string &label) {
  if (label == "Pause" || label == "Resume") {
    // Sets the state that the label names instead of toggling, so the same label arriving twice
    // does no harm.
    player.paused = label == "Pause";
    return true;
  }
  if (label == "Reset") {
    replaySeek(0);
    return true;
  }
  return true;  // nothing else steers a recording
}

}  // namespace

void replayTogglePause() { player.paused = !player.paused; }

void replaySetSpeed(double factor) { player.speed = std::clamp(factor, SLOWEST, FASTEST); }

double replaySpeed() { return player.speed; }

double replayPosition() { return player.clock; }

// Works forwards and backwards alike, because it rebuilds the scene from a tick with every
// position. Targets outside the recording are clamped, so 10 s back from 4 s lands on 0.
void replaySeek(double wallSeconds) {
  const double target = std::clamp(wallSeconds, 0.0, player.end);
  // From the last tick with every position at or before the target.
  size_t start = 0;
  // A negative fullWall marks a chunk that cannot be started from. With full ticks at 0, 12 and 20
  // s, a target of 11 starts in the first chunk even if the second begins at 10; catchUp then runs
  // on into the second.
  for (size_t k = 0; k < player.index.size(); ++k) {
    const vrec::ChunkEntry &e = player.index[k];
    if (e.fullWall >= 0 && e.fullWall <= target) start = k;
    if (e.firstWall > target) break;
  }
  if (!load(start)) return;
  // Changes before the full tick build on positions that are not in the scene after a jump, so
  // they are skipped.
  while (player.next < player.ticks.size() &&
         !(player.ticks[player.next].flags & vrec::TICK_FULL))
    ++player.next;
  // The clock must be set first, since catchUp stops at it.
  player.clock = target;
  catchUp();
  player.toldEnd = false;
}

// True means that the replay has dealt with the event. Key releases and other keys give false, as
// does everything while no recording is being played.
bool replayHandlesEvent(const SoEvent *event) {
  if (!player.active || !event->isOfType(SoKeyboardEvent::getClassTypeId())) return false;
  if (SO_KEY_PRESS_EVENT(event, P) || SO_KEY_PRESS_EVENT(event, SPACE)) {
    replayTogglePause();
  } else if (SO_KEY_PRESS_EVENT(event, EQUAL) || SO_KEY_PRESS_EVENT(event, PAD_ADD)) {
    replaySetSpeed(player.speed * 2);
  } else if (SO_KEY_PRESS_EVENT(event, MINUS) || SO_KEY_PRESS_EVENT(event, PAD_SUBTRACT)) {
    replaySetSpeed(player.speed / 2);
  } else if (SO_KEY_PRESS_EVENT(event, LEFT_ARROW)) {
    replaySeek(player.clock - SEEK_STEP);
  } else if (SO_KEY_PRESS_EVENT(event, RIGHT_ARROW)) {
    replaySeek(player.clock + SEEK_STEP);
  } else if (SO_KEY_PRESS_EVENT(event, NUMBER_0)) {
    replaySeek(0);
  } else {
    // R would reset a group: a recording has none.
    return SO_KEY_PRESS_EVENT(event, R);
  }
  return true;
}

// Plays the recording until the main loop ends; a null mainWindow plays it without a window.
// Returns 0 after playing, EXIT_REPLAY_FILE when the file cannot be read or holds no tick, and 5
// when the web view does not start.
int runReplay(const std::string &path, QWidget *mainWindow) {
  player.path = path;
  player.active = true;
  std::string error;
  if (!vrec::indexRecording(path, player.header, player.index, player.damage, error)) {
    std::fprintf(stderr, "Cannot play \"%s\": %s.\n", path.c_str(), error.c_str());
    return EXIT_REPLAY_FILE;
  }
  if (!player.damage.empty())
    std::fprintf(stderr, "The recording \"%s\" is damaged %s; it plays up to there (%.1f s).\n",
                 path.c_str(), player.damage.c_str(),
                 player.index.empty() ? 0.0 : player.index.back().lastWall);
  // Damage alone does not stop the replay, but without any chunk there is no last tick to take the
  // end from.
  if (player.index.empty()) {
    std::fprintf(stderr, "Cannot play \"%s\": it holds no tick.\n", path.c_str());
    return EXIT_REPLAY_FILE;
  }
  player.end = player.index.back().lastWall;

  SoNetwork::init();
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  // Nobody to join: the scene's particles all come from the recording.
  group->setObserver(TRUE);
  particleCount = int(player.header.perComputer);
  buildWorldParticles(group, int(player.header.computers), particleCount, -1);
  VelotrixViewer *viewer = nullptr;
  if (!mainWindow) {
    buildWorldWithoutViewer(group, false, WINDOW_WIDTH, WINDOW_HEIGHT);
  } else {
    viewer = new VelotrixViewer(mainWindow, nullptr, TRUE, SoQtFullViewer::BUILD_ALL,
                                SoQtViewer::BROWSER);
    viewer->setSize(SbVec2s(WINDOW_WIDTH, WINDOW_HEIGHT));
    buildWorldViewerPart(viewer, group, false);
    sceneRoot->addChild(createLessonPanel());
  }
  // Each applied tick sets the fields and the ratio, so a value changed by hand would be
  // overwritten.
  sharedParametersWritable = false;
  std::printf("Playing \"%s\": %u computer(s) x %u particle(s), %.1f s.\n", path.c_str(),
              player.header.computers, player.header.perComputer, player.end);
  // Needed before the timer starts: with no ticks loaded, catchUp would go on to chunk 1 and leave
  // out chunk 0.
  replaySeek(0);

  if (webPort != 0) {
    WebViewSettings web;
    web.port = webPort;
    web.control = webControl;
    // Without web control no handler is installed, so takeWebControl is not reached from the page.
    setWebControlHandler(webControl ? takeWebControl : nullptr);
    if (!startWebView(web, thisMachineAddress())) return 5;
  }
  SoTimerSensor *timer = new SoTimerSensor(frame, nullptr);
  timer->setInterval(SbTime(FRAME_INTERVAL));
  timer->schedule();
  installShutdownSignals();
  if (!mainWindow) {
    runMainLoopWithoutWindow(false);
  } else {
    viewer->setSceneGraph(sceneRoot);
    if (startInClassroom) setClassroomLook(true, viewer);
    viewer->setTitle("Velotrix replay");
    viewer->show();
    SoQt::show(mainWindow);
    watchShutdownDuringMainLoop();
    SoQt::mainLoop();
  }
  // The timer goes before the web view, because frame feeds that view.
  timer->unschedule();
  delete timer;
  stopWebView();
  std::printf("Done.\n");
  return 0;
}
