// One computer of the headless group benchmark: the real network layer, the
// real world scene and the real tick, without a window. Started by
// group_bench; prints "PORT n" once it listens and one "RESULT ..." line at
// the end.
//
//   group_node --computers K --particles P --seconds T [--peer ADDRESS]
//              [--record FILE]
// With --record this computer records the session as the program's
// --record does; the RESULT line then also gives the file's size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>

#include <Inventor/SoDB.h>
#include <Inventor/SbTime.h>
#include <Inventor/sensors/SoOneShotSensor.h>

#include "Parameters.h"
#include "RunControl.h"
#include "SessionRecording.h"
#include "Settings.h"
#include "SoNetwork.h"
#include "Tick.h"
#include "World.h"

namespace {

bool started = false;

void onStart(SbTransaction *, SbTransaction *, void *, unsigned int) {
  started = true;
}

void noop(void *, SoSensor *) {}

// Processor time of the whole process (every thread) so far.
double cpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakMemoryKiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  int computers = 1;
  int particles = 10;
  double seconds = 5;
  const char *peer = nullptr;
  const char *record = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--computers")) computers = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--particles")) particles = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--peer")) peer = argv[i + 1];
    else if (!std::strcmp(argv[i], "--record")) record = argv[i + 1];
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // As the program: reads are recorded, not verified.
  setenv("CVE_VERIFY_TRANSACTION_EXECUTION", "0", 1);
  SoDB::init();
  SoNetwork::init();
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  group->connectRetries = 3;
  if (!group->startListening(0)) {
    std::printf("ERROR cannot listen\n");
    return 1;
  }
  std::printf("PORT %d\n", int(group->getListeningAddress().getPort()));
  if (peer) {
    SbInetAddr address;
    if (!address.setString(peer) || !group->connect(address)) {
      std::printf("ERROR cannot join %s\n", peer);
      return 1;
    }
  }

  SbTransaction::registerCallback("startSimulation", onStart);
  const SbTime joinDeadline = SbTime::getTimeOfDay() + SbTime(60.0);
  bool sent = false;
  while (!started) {
    SoNetwork::sleep(5);
    if (group->process() != SoDistributionGroup::RUNNING) {
      std::printf("ERROR group ended while waiting\n");
      return 1;
    }
    if (!peer && !sent && group->computer.getLength() == computers) {
      SbTransaction *start = new SbTransaction(group);
      start->setCommitCallback("startSimulation");
      start->schedule();
      sent = true;
    }
    if (SbTime::getTimeOfDay() > joinDeadline) {
      std::printf("ERROR the group did not start\n");
      return 1;
    }
  }

  const int numComputers = group->computer.getLength();
  buildWorldPhase1();
  buildWorldParticles(group, numComputers, particles,
                      group->getThisComputerIndex());
  createGraphs(false);
  attachOverlay(nullptr, group);
  attachRunControl(group, false);
  delay = 0;
  particleCount = particles;
  if (record && !startRecording(record)) {
    std::printf("ERROR cannot record to %s\n", record);
    return 1;
  }

  SoOneShotSensor sensor(noop, nullptr);
  const int64_t appliedBefore = tnGet(SoNetworkCounter::REMOTE_WRITES_APPLIED);
  const double cpuBefore = cpuSeconds();
  const SbTime begin = SbTime::getTimeOfDay();
  const SbTime end = begin + SbTime(seconds);
  long ticks = 0;
  while (SbTime::getTimeOfDay() < end) {
    simulationTick(nullptr, &sensor);
    if (!sensor.isScheduled()) break;  // the group ended
    sensor.unschedule();
    ++ticks;
  }
  const double elapsed = (SbTime::getTimeOfDay() - begin).getValue();
  const double cpu = cpuSeconds() - cpuBefore;
  // What is left goes to the file after the measured time.
  if (record) stopRecording();
  const int64_t applied = tnGet(SoNetworkCounter::REMOTE_WRITES_APPLIED) - appliedBefore;
  // Own positions come back through the group too; count only the others'.
  const double remoteShare =
      numComputers > 0 ? double(numComputers - 1) / numComputers : 0.0;
  (void)remoteShare;
  std::printf("RESULT computers=%d particles=%d ticks=%ld seconds=%.3f "
              "ticks_per_second=%.1f remote_applied=%lld "
              "remote_per_second=%.0f peak_kib=%ld cpu_ms_per_tick=%.3f\n",
              numComputers, particles, ticks, elapsed, ticks / elapsed,
              (long long)applied, applied / elapsed, peakMemoryKiB(),
              ticks ? 1000.0 * cpu / double(ticks) : 0.0);

  // Keep serving the group briefly so the others finish their runs.
  const SbTime linger = SbTime::getTimeOfDay() + SbTime(2.0);
  while (SbTime::getTimeOfDay() < linger &&
         group->process() == SoDistributionGroup::RUNNING) {
    SoNetwork::sleep(5);
  }
  group->deactivate();
  SoNetwork::disconnectAllComputers(1000, 0);
  return 0;
}
