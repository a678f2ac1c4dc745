// --record (SessionRecording.h).
#include "SessionRecording.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <Inventor/SbTime.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "Overlay.h"
#include "Recorder.h"
#include "RunControl.h"
#include "Settings.h"
#include "SoBallRoot.h"
#include "SoNetwork.h"
#include "Tick.h"

namespace {

// At most this many ticks a second go into the file: each the state after
// its tick's process(), bit for bit; ticks closer together are left out. A
// member ticks a few hundred times a second without a window, and every
// recorded tick at 4 x 1,000 particles is some 64 KiB.
constexpr double RECORDED_TICKS_PER_SECOND = 30.0;
// Every this many seconds a tick lists every position, not only changes,
// so that a replay can start there.
constexpr double FULL_TICK_SECONDS = 10.0;

std::unique_ptr<vrec::Recorder> recorder;
std::string recordingPath;
double startedAt = -1.0;      // the first recorded tick's time, on the tick's clock
double lastRecordedAt = -1.0;
double lastFullAt = -1.0;
uint32_t ticks = 0;
double lastLessonTime = 0.0;
std::vector<SbVec3f> lastPositions;
std::vector<uint8_t> lastVisible;
vrec::Tick tick;
bool reportedFailure = false;

float labelNumber(SoText2 *label, int prefixLength) {
  if (!label || label->string.getNum() < 1) return 0.0f;
  return parseLabelNumber(label->string[0].getString(), prefixLength);
}

void reportFailure(const std::string &why) {
  if (reportedFailure || why.empty()) return;
  reportedFailure = true;
  std::fprintf(stderr,
               "Stopped recording to \"%s\": %s. The group goes on; the file "
               "holds the session up to lesson time %.2f s.\n",
               recordingPath.c_str(), why.c_str(), lastLessonTime);
}

}  // namespace

std::string recordFileProblem(const std::string &path) {
  std::FILE *file = std::fopen(path.c_str(), "ab");
  if (!file) return std::strerror(errno);
  std::fclose(file);
  return "";
}

bool startRecording(const std::string &path) {
  vrec::Header header;
  header.balls = uint32_t(allBalls.getLength());
  header.perComputer = uint32_t(particleCount > 0 ? particleCount : 1);
  header.computers = header.balls / header.perComputer;
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  header.observer = group && group->isObserver() ? 1 : 0;
  header.startedUnixMs = int64_t(SbTime::getTimeOfDay().getValue() * 1000.0);
  recorder = std::make_unique<vrec::Recorder>();
  std::string error;
  if (header.balls == 0 || !recorder->open(path, header, error)) {
    std::fprintf(stderr, "Cannot record to \"%s\": %s.\n", path.c_str(),
                 error.empty() ? "no particles to record" : error.c_str());
    recorder.reset();
    return false;
  }
  recordingPath = path;
  startedAt = lastRecordedAt = lastFullAt = -1.0;
  ticks = 0;
  lastPositions.clear();
  lastVisible.clear();
  reportedFailure = false;
  std::printf("Recording the session to \"%s\".\n", path.c_str());
  std::fflush(stdout);
  return true;
}

bool recording() { return recorder && recorder->isRecording(); }

void recordTick() {
  if (!recorder) return;
  if (!recorder->isRecording()) {
    reportFailure(recorder->failure());
    return;
  }
  // The tick's own clock: what the tick stepped the particles by.
  const double now = lastTickTime.getValue();
  if (lastRecordedAt >= 0.0 && now >= lastRecordedAt &&
      now - lastRecordedAt < 1.0 / RECORDED_TICKS_PER_SECOND)
    return;
  lastRecordedAt = now;
  if (startedAt < 0.0) startedAt = now;
  const int balls = allBalls.getLength();
  tick.index = ticks++;
  tick.flags = groupPaused() ? vrec::TICK_PAUSED : 0;
  tick.lessonTime = lessonTime();
  tick.wallSeconds = now - startedAt;
  tick.magneticField = labelNumber(magneticFieldLabel, 2);
  tick.electricField = labelNumber(electricFieldLabel, 2);
  tick.ratio = labelNumber(ratioLabel, 6);
  tick.changes.clear();
  const bool full = lastPositions.size() != size_t(balls) ||
                    now - lastFullAt >= FULL_TICK_SECONDS || now < lastFullAt;
  if (full) lastFullAt = now;
  if (full) {
    tick.flags |= vrec::TICK_FULL;
    lastPositions.assign(size_t(balls), SbVec3f(0, 0, 0));
  }
  tick.changes.reserve(size_t(balls));
  for (int i = 0; i < balls; ++i) {
    const SbVec3f p = allBalls[i]->myTranslation->translation.getValue();
    SbVec3f &last = lastPositions[size_t(i)];
    // Bit for bit: -0 and 0 are told apart.
    if (!full && std::memcmp(&p, &last, sizeof p) == 0) continue;
    last = p;
    tick.changes.push_back({uint32_t(i), {p[0], p[1], p[2]}});
  }
  // Hidden blocks (computers that left) change rarely: the mask goes only
  // when it changed.
  static std::vector<uint8_t> visible;
  visible.assign((size_t(balls) + 7) / 8, 0);
  SoBallRoot *root = ballRoot && ballRoot->isOfType(SoBallRoot::getClassTypeId())
                         ? static_cast<SoBallRoot *>(ballRoot)
                         : nullptr;
  for (int i = 0; i < balls; ++i)
    if (!root || !root->isHidden(i)) visible[size_t(i) / 8] |= uint8_t(1u << (i % 8));
  tick.visible.clear();
  if (visible != lastVisible) {
    tick.visible = visible;
    lastVisible = visible;
  }
  lastLessonTime = tick.lessonTime;
  recorder->addTick(tick, now);
  if (!recorder->isRecording()) reportFailure(recorder->failure());
}

void stopRecording() {
  if (!recorder) return;
  const std::string failure = recorder->close();
  reportFailure(failure);
  if (failure.empty()) {
    std::printf("Recorded %u tick(s), %.1f s, to \"%s\" (%.1f MiB).\n", ticks,
                startedAt < 0.0 ? 0.0 : lastRecordedAt - startedAt, recordingPath.c_str(),
                double(recorder->bytesWritten()) / (1024.0 * 1024.0));
    std::fflush(stdout);
  }
  recorder.reset();
}
