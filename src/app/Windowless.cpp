// The main loop without a window.
#include "Windowless.h"

#include <algorithm>

#include <Inventor/SoDB.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/nodekits/SoNodeKit.h>
#include <Inventor/sensors/SoSensorManager.h>

#include "Console.h"
#include "Signals.h"
#include "Tick.h"

namespace {

// The longest pause when no sensor is due, so that a shutdown request is
// seen promptly.
constexpr double LONGEST_PAUSE_SECONDS = 0.01;
constexpr int MILLISECONDS_PER_SECOND = 1000;

bool loopEnded = false;

void endLoop() { loopEnded = true; }

}  // namespace

void initWithoutWindow() {
  SoDB::init();
  SoNodeKit::init();
  SoInteraction::init();
}

void runMainLoopWithoutWindow() {
  setMainLoopExit(endLoop);
  SoSensorManager *sensors = SoDB::getSensorManager();
  while (!loopEnded && !shutdownRequested()) {
    sensors->processTimerQueue();
    sensors->processDelayQueue(TRUE);
    if (sensors->isDelaySensorPending()) continue;
    SbTime due;
    double pause = LONGEST_PAUSE_SECONDS;
    if (sensors->isTimerSensorPending(due))
      pause = std::min(pause, (due - SbTime::getTimeOfDay()).getValue());
    if (pause > 0) Sleep(int(pause * MILLISECONDS_PER_SECOND));
  }
  setMainLoopExit(nullptr);
}
