// The simulation tick.
#include "Tick.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Inventor/Qt/SoQt.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/sensors/SoSensor.h>

#include "Ball.h"
#include "Console.h"
#include "Density.h"
#include "GroupReports.h"
#include "HeldNotification.h"
#include "LessonPanel.h"
#include "LeftComputers.h"
#include "Motion.h"
#include "Overlay.h"
#include "Parameters.h"
#include "Paths.h"
#include "RunControl.h"
#include "SessionRecording.h"
#include "Settings.h"
#include "SoNetwork.h"
#include "SoPerfGraph.h"
#include "SoVolumeData.h"
#include "WebView.h"
#include "World.h"

SbTime lastTickTime = SbTime::zero();
int64_t lastCounterSum = 0;
float gapField = 0.0f;

namespace {

// Balls stepped side by side between two looks at the layer's answer: large
// enough to fill the vector lanes, small enough that a computer that is
// behind with sending queues little more than its bound.
constexpr int STEP_BLOCK = 1024;

// Steps the balls of list a block at a time. answer keeps the layer's first
// answer other than SCHEDULED, across calls; with mayHoldBack, the blocks
// after it hold their positions back, otherwise every one is published.
void stepInBlocks(const SbList<Ball *> &list, SbTime dt, float gap,
                  bool mayHoldBack, int &answer) {
  static SbList<Ball *> block;
  for (int start = 0; start < list.getLength(); start += STEP_BLOCK) {
    block.truncate(0);
    const int end = std::min(start + STEP_BLOCK, list.getLength());
    for (int i = start; i < end; ++i) block.append(list[i]);
    const bool publish = !mayHoldBack || answer == SbTransaction::SCHEDULED;
    const int published = stepBalls(block, dt, gap, publish);
    if (publish && answer == SbTransaction::SCHEDULED) answer = published;
  }
}

// Every local ball in flight moves every tick. What the layer's "behind"
// holds back is publishing, and fairly: the balls held back in the last
// tick go first and are published whatever the answer, so that none is held
// back twice in a row; the others are published a block at a time until
// the layer says behind, and keep their new positions for the next tick.
void stepLocalBalls(SbTime dt, float gap) {
  static SbList<Ball *> heldBefore, others;
  heldBefore.truncate(0);
  others.truncate(0);
  for (int i = 0; i < localBalls.getLength(); ++i) {
    Ball *ball = localBalls[i];
    if (ball->positionHeldBack() && !ball->inFlight) {
      // Left the machine while held back: its resting place is published.
      ball->publishPosition(ball->getPosition());
    } else if (ball->positionHeldBack()) {
      heldBefore.append(ball);
    } else if (ball->inFlight) {
      others.append(ball);
    }
  }
  int answer = SbTransaction::SCHEDULED;
  stepInBlocks(heldBefore, dt, gap, false, answer);
  stepInBlocks(others, dt, gap, true, answer);
}

SbTime timeOfDay() { return SbTime::getTimeOfDay(); }

void exitViewerLoop() { SoQt::exitMainLoop(); }
void (*exitMainLoop)() = exitViewerLoop;
SbTime (*tickClock)() = timeOfDay;

void addSample(SoPerfGraph *graph, float value) {
  if (graph) graph->addValue(value);
}

// The parameter a label gives. A text whose number is not finite or lies
// beyond what the overlay can set (another computer's "B=nan") leaves the
// parameter at its last good value, from which the overlay then steps.
float labelValue(SoText2 *label, int prefixLength, float lastGood,
                 ParameterSteps steps) {
  const float value =
      parseLabelNumber(label->string[0].getString(), prefixLength);
  return isParameterValue(value, steps) ? value : lastGood;
}

}  // namespace

void setTickClock(SbTime (*clock)()) { tickClock = clock ? clock : timeOfDay; }

void setMainLoopExit(void (*exitLoop)()) {
  exitMainLoop = exitLoop ? exitLoop : exitViewerLoop;
}

float parseLabelNumber(const char *text, int prefixLength) {
  if (!text || int(std::strlen(text)) < prefixLength) return 0.0f;
  return float(std::strtod(text + prefixLength, nullptr));
}

void simulationTick(void *, SoSensor *sensor) {
  const SbTime tickStart = tickClock();

  SbTime interval;
  if (lastTickTime == SbTime::zero()) {
    lastTickTime = tickClock();
    interval = SbTime::zero();
  } else {
    const SbTime now = tickClock();
    interval = now - lastTickTime;
    lastTickTime = now;
  }
  const double intervalSeconds = interval.getValue();

  if (intervalSeconds != 0.0) addSample(intervalGraph, float(intervalSeconds));

  const int64_t counterSum = tnGet(SoNetworkCounter::BYTES_SENT) +
                             tnGet(SoNetworkCounter::BYTES_RECEIVED);
  if (intervalSeconds != 0.0) {
    addSample(networkGraph,
              float(float(counterSum - lastCounterSum) / intervalSeconds));
  }
  lastCounterSum = counterSum;

  SbTime simDuration = interval;
  simDuration *= double(speed);

  if (styleChild == 1) {
    unsigned char *previous = densityBuffer;
    densityBuffer = computeDensity(&volumeDims);
    volumeData->setVolumeData(volumeDims, densityBuffer,
                              SoVolumeData::UNSIGNED_BYTE, 0);
    delete[] previous;
  }

  magneticField =
      labelValue(magneticFieldLabel, 2, magneticField, MAGNETIC_FIELD_STEPS);
  electricField =
      labelValue(electricFieldLabel, 2, electricField, ELECTRIC_FIELD_STEPS);
  ratio = labelValue(ratioLabel, 6, ratio, RATIO_STEPS);

  const std::string count =
      "# of local Particles: " + floatToString(float(localParticles));
  particlesLabel->string.setValue(count.c_str());

  // P and R in a member's terminal act for the whole group.
  if (!observeGroup) handleRunKey(pollKey());
  // While the group is paused nothing is launched, stepped or published.
  const bool running = !groupPaused();
  if (running) launchIdleBalls();

  const SbTime stepStart = tickClock();
  const float charge = 1.602f;
  const float mass = 1.673f;
  const double omega =
      double(speed) * double(charge) * double(magneticField) / double(mass) *
      double(ratio);
  const double phi = lastTickTime.getValue() * omega;
  gapField = float(std::cos(phi) * double(electricField));

  // Stepping and the group's positions change thousands of fields under
  // ballRoot per tick. The scene above ballRoot is told once, after
  // process() (src/network/scene/QuietWrites.h).
  vnet::HeldNotification batch(ballRoot);
  if (running) {
    stepLocalBalls(simDuration, gapField);
    advanceLessonTime(simDuration.getValue());
  }
  addSample(stepGraph, float((tickClock() - stepStart).getValue()));

  const SbTime processStart = tickClock();
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  const int state = group->process();
  afterProcess();
  sampleLessonPanel();
  hideParticlesOfLeftComputers(group->computer);
  // The other computers' paths grow from the positions just applied.
  followPaths(tickClock());
  recordTick();
  batch.finish();
  if (state != SoDistributionGroup::RUNNING) {
    std::printf(
        "SoDistributionGroup state changed to NOT_ACTIVE. Shutting down "
        "application.\n");
    std::fflush(stdout);
    exitMainLoop();
    return;
  }
  // A computer that left or was lost: one line (the group goes on).
  reportGroupChanges(SoNetwork::getDefaultDistributionGroup());
  feedWebView();

  if (delay != -1) Sleep(delay);
  addSample(processGraph, float((tickClock() - processStart).getValue()));

  sensor->schedule();

  addSample(idleGraph,
            float(intervalSeconds - (tickClock() - tickStart).getValue()));
}
