// Velotrix: one computer of a distributed cyclotron simulation. main wires
// the parts together in their fixed order: process set-up, the machine,
// the command line, the group start, the rest of the scene and the viewer,
// the main loop, and the shutdown.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <string>

#include <unistd.h>

#include <Inventor/Qt/SoQt.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/sensors/SoOneShotSensor.h>

#include "Ball.h"
#include "Banner.h"
#include "Classroom.h"
#include "Console.h"
#include "Display.h"
#include "LeftComputers.h"
#include "LessonPanel.h"
#include "Memory.h"
#include "Overlay.h"
#include "SharedParameters.h"
#include "ParticleLimit.h"
#include "Paths.h"
#include "Replay.h"
#include "ReplayPlayer.h"
#include "RunControl.h"
#include "SessionRecording.h"
#include "Settings.h"
#include "Signals.h"
#include "SoNetwork.h"
#include "Startup.h"
#include "Tick.h"
#include "Viewer.h"
#include "WebView.h"
#include "Windowless.h"
#include "World.h"

namespace {

constexpr int EXIT_NO_WINDOW_SYSTEM = 1;
// A bad double-dash option or an unknown one.
constexpr int EXIT_BAD_OPTION = -1;
// The web view's port could not be bound.
constexpr int EXIT_WEB_VIEW = 5;
// --record's file cannot be written.
constexpr int EXIT_RECORD_FILE = 6;
// A particle count this computer cannot build, as for a bad -particles value.
constexpr int EXIT_PARTICLE_COUNT = 99;
// The viewer window's first size; the user can resize it.
constexpr short WINDOW_WIDTH = 1000;
constexpr short WINDOW_HEIGHT = 750;

// Every computer builds the whole group's particles; a count that this one
// could not build even alone is a bad -particles value.
void refuseParticleCountIfTooMany(int particlesPerComputer, int64_t capacity) {
  const std::string problem =
      particleTotalProblem(1, particlesPerComputer, capacity);
  if (problem.empty()) return;
  std::printf("Spatny pocet castic.\n");
  std::fflush(stdout);
  std::fputs(problem.c_str(), stderr);
  std::exit(EXIT_PARTICLE_COUNT);
}

// Ends the program when the group's particles cannot be built here, before
// any is: leaves the group in order so the others see this computer go.
void refuseParticleTotalIfTooMany(int numComputers, int64_t perComputer,
                                  int64_t capacity) {
  const std::string problem =
      particleTotalProblem(numComputers, perComputer, capacity);
  if (problem.empty()) return;
  std::fputs(problem.c_str(), stderr);
  leaveGroup(dg);
  std::fflush(stdout);
  std::exit(EXIT_PARTICLE_COUNT);
}

}  // namespace

int main(int argc, char **argv) {
  // Progress lines must reach a pipe as they are printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A mistyped option would otherwise start a computer with the defaults;
  // it is refused before anything is built, with or without a display.
  const std::string unknownOption = unknownOptionLine(argc, argv);
  if (!unknownOption.empty()) {
    std::fputs(unknownOption.c_str(), stderr);
    std::exit(EXIT_BAD_OPTION);
  }

  setenv("CVE_VERIFY_TRANSACTION_EXECUTION", "0", 1);
  std::srand(unsigned(std::time(nullptr)) + unsigned(getpid()));
  // The driver's memory for a frame's triangles stays for the next frame.
  holdFreedHeap(FRAME_HEAP_BYTES);

  // --no-window needs no window system at all; everything else does.
  const CommandLine early = parseCommandLine(argc, argv);
  // A recording's table needs neither a window nor a group.
  if (!early.exitNow && !early.settings.exportCsvFile.empty())
    return exportRecordingTable(early.settings.replayFile,
                                early.settings.exportCsvFile);
  const bool withoutWindow = early.settings.noWindow;
  QWidget *mainWindow = nullptr;
  if (withoutWindow) {
    initWithoutWindow();
  } else {
    const std::string noWindow = windowSystemProblem();
    if (!noWindow.empty()) {
      // The usage text needs no window; everything else ends here with 1.
      if (early.exitNow && early.exitCode == 0) {
        std::fputs(early.message.c_str(), stdout);
        return 0;
      }
      std::fputs(noWindow.c_str(), stderr);
      std::exit(EXIT_NO_WINDOW_SYSTEM);
    }
    mainWindow = SoQt::init(argc, argv, argv[0], "SoQt");
    if (!mainWindow) {
      std::fputs("Cannot open the window system: the viewer binding could not "
                 "be initialised on this display.\n",
                 stderr);
      std::exit(EXIT_NO_WINDOW_SYSTEM);
    }
  }
  // Qt adopts the user's locale; numbers on the console, on the command
  // line and in the shared parameter labels are always read and written
  // with a decimal point.
  std::setlocale(LC_NUMERIC, "C");

  buildWorldPhase1();

  // The viewer binding takes its own options out of argv: read it again.
  const CommandLine commandLine =
      withoutWindow ? early : parseCommandLine(argc, argv);
  if (commandLine.exitNow) {
    std::fputs(commandLine.message.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(commandLine.error.c_str(), stderr);
    std::exit(commandLine.exitCode);
  }
  const int64_t particleLimit = particleCapacity(memoryLimitBytes());
  // An observer ignores -particles: the group says how many there are.
  if (!commandLine.settings.observe)
    refuseParticleCountIfTooMany(commandLine.settings.particleCount,
                                 particleLimit);
  if (!commandLine.warning.empty())
    std::fprintf(stderr, "%s\n", commandLine.warning.c_str());
  applyRunSettings(deriveTimeScaled(commandLine.settings));
  // A recording plays without any group.
  if (!replayPath.empty()) return runReplay(replayPath, mainWindow);
  std::printf("Arguments parsed. Initializing network...\n");

  // The web view's port is taken now: one in use ends the program before
  // it joins anyone, not after the class has pressed SPACE.
  WebViewSettings web;
  web.port = webPort;
  web.control = webControl;
  web.closedGroup = groupKey != nullptr;
  if (!openWebView(web)) std::exit(EXIT_WEB_VIEW);
  // A recording that could not be written is refused before this computer
  // joins anybody.
  if (!recordPath.empty()) {
    const std::string problem = recordFileProblem(recordPath);
    if (!problem.empty()) {
      std::fprintf(stderr, "Cannot record to \"%s\": %s.\n", recordPath.c_str(),
                   problem.c_str());
      std::exit(EXIT_RECORD_FILE);
    }
  }

  installShutdownSignals();
  const int waitResult = startGroup();
  if (waitResult >= 0) {
    stopWebView();
    return waitResult;
  }

  // An observer builds the blocks of every computer the group started
  // with: the group's computers keep those of the computers that left.
  const std::vector<uint64_t> startIds =
      observeGroup ? startingComputerIds(dg) : std::vector<uint64_t>();
  const int numComputers =
      observeGroup ? int(startIds.size()) : dg->computer.getLength();
  // An observer shows as many particles per computer as the group's
  // computers simulate: the group's tag (at least 1, checked on joining).
  const int64_t perComputer =
      observeGroup ? int64_t(std::min<uint64_t>(dg->getJoinGroupTag(), INT64_MAX))
                   : int64_t(particleCount);
  refuseParticleTotalIfTooMany(numComputers, perComputer, particleLimit);
  particleCount = int(perComputer);
  buildWorldParticles(dg, numComputers, particleCount,
                      dg->getThisComputerIndex());
  startPaths();
  const int left = observeGroup
                       ? adoptStartingComputers(dg, startIds, particleCount)
                       : 0;
  if (!catchingUp)
    std::printf("Initialization finished. Entering mainloop...\n");

  SoOneShotSensor *tickSensor = new SoOneShotSensor(simulationTick, nullptr);
  tickSensor->schedule();

  VelotrixViewer *viewer = nullptr;
  if (withoutWindow) {
    buildWorldWithoutViewer(dg, showGraphs, WINDOW_WIDTH, WINDOW_HEIGHT);
  } else {
    viewer = new VelotrixViewer(mainWindow, nullptr, TRUE,
                                SoQtFullViewer::BUILD_ALL, SoQtViewer::BROWSER);
    viewer->setSize(SbVec2s(WINDOW_WIDTH, WINDOW_HEIGHT));
    buildWorldViewerPart(viewer, dg, showGraphs);
    // Group events on the window, drawn before the overlay.
    sceneRoot->insertChild(createBanner(), sceneRoot->findChild(overlayRoot));
    sharedParameterStepRefused = [] {
      showBanner("Refused: this observer may not change B, E or Ratio here "
                 "(the group needs --observers-may-write)");
    };
    sceneRoot->addChild(createLessonPanel());
  }
  // The run state is the third container, on every computer alike.
  attachRunControl(dg, groupKey != nullptr || observersMayWrite);
  // Every container is registered now: an observer of a started group can
  // take the group's state and follow it before its window opens.
  if (catchingUp) {
    const int caughtUp = catchUpWithGroup();
    if (caughtUp >= 0) {
      stopWebView();
      return caughtUp;
    }
    if (left > 0)
      std::printf("%d computer(s) had left the group before this computer "
                  "came: it has %d block(s) of %d particle(s), those of the "
                  "computers that left hidden.\n",
                  left, allBalls.getLength() / particleCount, particleCount);
    std::printf("Initialization finished. Entering mainloop...\n");
  }

  if (webPort != 0) {
    // A member is reached where the group reaches it; an observer does not
    // listen, so at this machine's own address.
    const std::string host = observeGroup ? thisMachineAddress()
                                          : listeningHostText();
    if (!startWebView(web, host)) {
      const int code = shutdownGroup(tickSensor, viewer);
      return code == 0 ? EXIT_WEB_VIEW : code;
    }
  }

  if (!recordPath.empty() && !startRecording(recordPath)) {
    stopWebView();
    const int code = shutdownGroup(tickSensor, viewer);
    return code == 0 ? EXIT_RECORD_FILE : code;
  }

  if (withoutWindow) {
    runMainLoopWithoutWindow(observeGroup);
  } else {
    viewer->setSceneGraph(sceneRoot);
    // After the viewer took the start view as its home: H and C go back to it.
    if (startInClassroom) setClassroomLook(true, viewer);
    viewer->setTitle("Velotrix");
    viewer->show();
    SoQt::show(mainWindow);
    if (startFullScreen) viewer->setFullScreenWindow(true);
    watchShutdownDuringMainLoop();
    SoQt::mainLoop();
  }

  stopWebView();
  stopRecording();
  return shutdownGroup(tickSensor, viewer);
}
