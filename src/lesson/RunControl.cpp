// Pause, resume and reset for the whole group (RunControl.h has the scheme).
#include "RunControl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <Inventor/lists/SbIntList.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoFieldSensor.h>

#include "Ball.h"
#include "SoNetwork.h"

SoSeparator *runControlRoot = nullptr;
SoText2 *runLabel = nullptr;

namespace {

const char *const runPrefix = "Run=";
const char *const runningWord = "running";
const char *const pausedWord = "paused";

SoDistributionGroup *runGroup = nullptr;
SoFieldSensor *runSensor = nullptr;
bool writable = true;
RunState applied;
double simulatedSeconds = 0.0;
// Where every particle of the group was at the pause's point of the order.
std::vector<SbVec3f> pausedAt;
// Positions to take at the end of process(): set when the pause came in
// while this computer had not caught up with the group (an observer's
// snapshot), whose positions may follow the run state.
bool capturePending = false;
// This computer's idle particles are published at the origin once the group
// runs again after a reset.
bool publishIdlePending = false;

void capturePositions() {
  pausedAt.resize(size_t(allBalls.getLength()));
  for (int i = 0; i < allBalls.getLength(); ++i)
    pausedAt[size_t(i)] = allBalls[i]->myTranslation->translation.getValue();
}

void restorePositions() {
  const int n = std::min<int>(allBalls.getLength(), int(pausedAt.size()));
  for (int i = 0; i < n; ++i) {
    SoSFVec3f &field = allBalls[i]->myTranslation->translation;
    if (field.getValue() != pausedAt[size_t(i)]) field.setValue(pausedAt[size_t(i)]);
  }
}

void resetEveryParticle() {
  for (int i = 0; i < localBalls.getLength(); ++i) localBalls[i]->returnToIdle();
  for (int i = 0; i < allBalls.getLength(); ++i) allBalls[i]->resetPosition();
  simulatedSeconds = 0.0;
  publishIdlePending = true;
}

// Runs at the point of the order where the group's new run state is
// applied (an immediate sensor: inside process()), and where a snapshot
// brings it.
void runStateApplied(void *, SoSensor *) {
  RunState next;
  if (!runLabel || runLabel->string.getNum() < 1 ||
      !parseRunStateText(runLabel->string[0].getString(), next))
    return;
  const bool live = !runGroup || runGroup->isCaughtUp();
  if (!live) {
    // A snapshot: the state as the group has it, nothing to undo or redo.
    applied = next;
    capturePending = next.paused;
    return;
  }
  // Positions that came after the pause are taken back before anything of
  // the resume's point applies.
  if (applied.paused) restorePositions();
  const bool reset = next.resets != applied.resets;
  if (reset) resetEveryParticle();
  const bool changed = next.paused != applied.paused;
  applied = next;
  if (applied.paused) capturePositions();
  // One line a change, on every computer, so a class sees who is where.
  if (reset)
    std::printf("Reset: every particle of the group is back at the centre.\n");
  if (changed)
    std::printf(applied.paused ? "The group is paused (P resumes it).\n"
                               : "The group runs again.\n");
  if (reset || changed) std::fflush(stdout);
}

bool refuseWhenNotWritable() {
  if (writable) return false;
  static bool told = false;
  if (!told)
    std::printf("This computer only watches an open group whose computers do "
                "not let observers pause or reset it (they would need "
                "--observers-may-write).\n");
  told = true;
  return true;
}

void scheduleState(const RunState &state) {
  if (!runLabel || !runControlRoot) return;
  const SbString text(runStateText(state).c_str());
  SbTransaction *transaction =
      runGroup ? new SbTransaction(runGroup) : new SbTransaction();
  SbIntList path;
  path.append(0);
  transactionWrite(runLabel->string, 0, 1, &text, transaction, runControlRoot,
                   path);
  transaction->schedule();
}

}  // namespace

std::string runStateText(const RunState &state) {
  return std::string(runPrefix) + (state.paused ? pausedWord : runningWord) +
         " " + std::to_string(state.resets);
}

bool parseRunStateText(const char *text, RunState &state) {
  if (!text || std::strncmp(text, runPrefix, std::strlen(runPrefix)) != 0)
    return false;
  const char *rest = text + std::strlen(runPrefix);
  bool paused;
  if (std::strncmp(rest, runningWord, std::strlen(runningWord)) == 0) {
    paused = false;
    rest += std::strlen(runningWord);
  } else if (std::strncmp(rest, pausedWord, std::strlen(pausedWord)) == 0) {
    paused = true;
    rest += std::strlen(pausedWord);
  } else {
    return false;
  }
  if (*rest != ' ' || rest[1] < '0' || rest[1] > '9') return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long resets = std::strtoull(rest + 1, &end, 10);
  if (errno != 0 || *end != '\0' || resets > UINT32_MAX) return false;
  state.paused = paused;
  state.resets = uint32_t(resets);
  return true;
}

void attachRunControl(SoDistributionGroup *group, bool observersWrite) {
  detachRunControl();
  runGroup = group;
  applied = RunState();
  simulatedSeconds = 0.0;
  pausedAt.clear();
  capturePending = publishIdlePending = false;

  runControlRoot = new SoSeparator;
  runControlRoot->ref();
  runLabel = new SoText2;
  runLabel->string.setValue(runStateText(applied).c_str());
  runControlRoot->addChild(runLabel);

  runSensor = new SoFieldSensor(runStateApplied, nullptr);
  runSensor->setPriority(0);
  runSensor->attach(&runLabel->string);

  writable = observersWrite || !group->isObserver();
  group->appendToDict(runControlRoot);
  SoDistributionGroup::WriteRights rights;
  rights.writers = observersWrite ? SoDistributionGroup::ANYONE
                                  : SoDistributionGroup::MEMBERS;
  rights.firstChild = 0;
  rights.numChildren = 1;
  rights.fields = {SbName("string")};
  rights.maxValues = 1;
  if (!group->addWriteRights(runControlRoot, rights))
    std::fprintf(stderr, "The rights of the run state were not registered.\n");
}

void detachRunControl() {
  delete runSensor;
  runSensor = nullptr;
  if (runControlRoot) runControlRoot->unref();
  runControlRoot = nullptr;
  runLabel = nullptr;
  runGroup = nullptr;
}

bool groupPaused() { return applied.paused; }
uint32_t groupResets() { return applied.resets; }
double lessonTime() { return simulatedSeconds; }
void advanceLessonTime(double seconds) {
  if (!applied.paused && seconds > 0.0) simulatedSeconds += seconds;
}

void showRecordedRun(double seconds, bool paused) {
  simulatedSeconds = seconds;
  applied.paused = paused;
}

bool requestPause(bool paused) {
  if (refuseWhenNotWritable()) return false;
  RunState state = applied;
  state.paused = paused;
  scheduleState(state);
  return true;
}

bool requestPauseToggle() { return requestPause(!applied.paused); }

bool requestReset() {
  if (refuseWhenNotWritable()) return false;
  RunState state = applied;
  state.resets = applied.resets + 1;
  scheduleState(state);
  return true;
}

bool handleRunKey(int key) {
  if (key == 'p' || key == 'P') {
    requestPauseToggle();
    return true;
  }
  if (key == 'r' || key == 'R') {
    requestReset();
    return true;
  }
  return false;
}

void afterProcess() {
  if (capturePending && runGroup && runGroup->isCaughtUp()) {
    capturePending = false;
    if (applied.paused) capturePositions();
  }
  if (applied.paused) {
    restorePositions();
    return;
  }
  if (!publishIdlePending) return;
  publishIdlePending = false;
  for (int i = 0; i < localBalls.getLength(); ++i)
    if (!localBalls[i]->inFlight) localBalls[i]->publishPosition(SbVec3f(0, 0, 0));
}
