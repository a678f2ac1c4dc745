// What --record adds to one tick, measured apart from the group: a world of
// P particles (4,000: the group of 4 x 1,000 that every computer holds)
// whose every position changes before each tick, as when all are in
// flight; recordTick() takes each tick (one every 1/30 s of the tick's
// clock, so every call records). Prints the application thread's time per
// recorded tick, and the processor time of the whole process (the
// recorder's writer thread with its writes and syncs included) per tick.
//
//   record_tick_bench [--particles P] [--ticks N] [--file PATH]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "RunControl.h"
#include "SessionRecording.h"
#include "Settings.h"
#include "SoNetwork.h"
#include "Tick.h"
#include "World.h"

namespace {

double seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  int particles = 4000, ticks = 3000;
  std::string file = "/tmp/record_tick_bench_" + std::to_string(getpid()) + ".vrec";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--particles")) particles = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--ticks")) ticks = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--file")) file = argv[i + 1];
  }
  SoDB::init();
  SoNetwork::init();
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  group->setObserver(TRUE);
  buildWorldPhase1();
  particleCount = particles;
  buildWorldParticles(group, 1, particles, -1);
  createGraphs(false);
  attachOverlay(nullptr, group);
  attachRunControl(group, false);
  if (!startRecording(file)) return 1;

  double inRecord = 0.0, worst = 0.0;
  const double cpuBefore = processCpu();
  const double wallBefore = seconds(CLOCK_MONOTONIC);
  for (int t = 0; t < ticks; ++t) {
    for (int i = 0; i < particles; ++i) {
      SoSFVec3f &f = allBalls[i]->myTranslation->translation;
      const SbVec3f p = f.getValue();
      f.setValue(p[0] + 0.001f, p[1], p[2] - 0.001f);
    }
    // A little over 1/30 s apart: every call records.
    lastTickTime = SbTime(1000.0 + t / 29.0);
    const double begin = seconds(CLOCK_THREAD_CPUTIME_ID);
    recordTick();
    const double spent = seconds(CLOCK_THREAD_CPUTIME_ID) - begin;
    inRecord += spent;
    if (spent > worst) worst = spent;
  }
  stopRecording();
  const double cpu = processCpu() - cpuBefore;
  const double wall = seconds(CLOCK_MONOTONIC) - wallBefore;
  struct stat info {};
  stat(file.c_str(), &info);
  std::printf("particles=%d ticks=%d record_us_per_tick=%.1f worst_us=%.0f "
              "process_cpu_ms_per_tick=%.3f (changing the positions included) "
              "file_mib=%.1f mib_per_minute_at_30_ticks_per_s=%.0f wall_s=%.1f\n",
              particles, ticks, 1e6 * inRecord / ticks, 1e6 * worst, 1e3 * cpu / ticks,
              double(info.st_size) / 1048576.0,
              double(info.st_size) / 1048576.0 / ticks * 30 * 60, wall);
  std::remove(file.c_str());
  return 0;
}
