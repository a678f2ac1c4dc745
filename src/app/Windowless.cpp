// The main loop without a window.
#include "Windowless.h"

#include <algorithm>

#include <Inventor/SoDB.h>
#include <Inventor/SoInteraction.h>
#include <Inventor/nodekits/SoNodeKit.h>
#include <Inventor/sensors/SoSensorManager.h>

#include "Console.h"
#include "SoNetwork.h"
#include "Signals.h"
#include "Tick.h"

namespace {

// The longest pause when no sensor is due, so that a shutdown request is
// seen promptly.
constexpr double LONGEST_PAUSE_SECONDS = 0.01;
// The longest wait for news: a shutdown request (a signal cannot wake the
// wait) is still seen within it.
constexpr double LONGEST_WAIT_SECONDS = 0.05;
constexpr int MILLISECONDS_PER_SECOND = 1000;

bool loopEnded = false;

void endLoop() { loopEnded = true; }

}  // namespace

void initWithoutWindow() {
  SoDB::init();
  SoNodeKit::init();
  SoInteraction::init();
}

void runMainLoopWithoutWindow(bool waitForNews) {
  setMainLoopExit(endLoop);
  SoSensorManager *sensors = SoDB::getSensorManager();
  while (!loopEnded && !shutdownRequested()) {
    sensors->processTimerQueue();
    sensors->processDelayQueue(TRUE);
    // A member's tick (a delay sensor) has its particles to step on every
    // turn; an observer's has work only when news came.
    const bool tickPending = sensors->isDelaySensorPending();
    if (tickPending && !waitForNews) continue;
    SbTime due;
    double pause = tickPending ? LONGEST_WAIT_SECONDS : LONGEST_PAUSE_SECONDS;
    if (sensors->isTimerSensorPending(due))
      pause = std::min(pause, (due - SbTime::getTimeOfDay()).getValue());
    if (pause <= 0) continue;
    if (tickPending) SoNetwork::waitForNews(std::max(1, int(pause * MILLISECONDS_PER_SECOND)));
    else Sleep(int(pause * MILLISECONDS_PER_SECOND));
  }
  setMainLoopExit(nullptr);
}
