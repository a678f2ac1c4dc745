// What --record costs the computer that records: k computers (group_node
// processes) on loopback with P particles each run the real tick for T
// seconds, alternately without and with one member (the second computer,
// not the sequencer) recording. Prints that member's ticks/s and processor
// ms per tick (all its threads, the recorder's writer included) for each
// round, the file's size and its size per minute.
//
//   record_bench [--seconds T] [--computers K] [--particles P] [--rounds R] [--dir DIR]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Result {
  double ticksPerSecond = 0, cpuMsPerTick = 0, seconds = 0;
  bool ok = false;
};

Result readResult(FILE *node) {
  Result result;
  char line[512];
  while (std::fgets(line, sizeof line, node)) {
    if (std::strncmp(line, "RESULT", 6) != 0) continue;
    const char *t = std::strstr(line, "ticks_per_second=");
    const char *c = std::strstr(line, "cpu_ms_per_tick=");
    const char *s = std::strstr(line, "seconds=");
    if (t && c && s) {
      result.ticksPerSecond = std::atof(t + 17);
      result.cpuMsPerTick = std::atof(c + 16);
      result.seconds = std::atof(s + 8);
      result.ok = true;
    }
  }
  pclose(node);
  return result;
}

// One run; the second computer records to file when it is not empty.
Result run(const std::string &node, int k, int p, double seconds, const std::string &file) {
  const std::string common = " --computers " + std::to_string(k) + " --particles " +
                             std::to_string(p) + " --seconds " + std::to_string(seconds);
  FILE *first = popen((node + common).c_str(), "r");
  char line[256];
  int port = 0;
  while (first && std::fgets(line, sizeof line, first))
    if (std::sscanf(line, "PORT %d", &port) == 1) break;
  if (port == 0) return Result();
  std::vector<FILE *> nodes = {first};
  for (int i = 1; i < k; ++i) {
    std::string command = node + common + " --peer 127.0.0.1:" + std::to_string(port);
    if (i == 1 && !file.empty()) command += " --record " + file;
    nodes.push_back(popen((command + " | grep -v '^PORT'").c_str(), "r"));
  }
  std::vector<Result> results;
  for (FILE *f : nodes) results.push_back(readResult(f));
  return results.size() > 1 ? results[1] : results[0];
}

}  // namespace

int main(int argc, char **argv) {
  std::string self = argv[0];
  const std::string node = self.substr(0, self.find_last_of('/') + 1) + "group_node";
  double seconds = 10;
  int computers = 4, particles = 1000, rounds = 3;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--computers")) computers = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--particles")) particles = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  const std::string file = dir + "/record_bench_" + std::to_string(getpid()) + ".vrec";
  std::printf("%d x %d, %.0f s a run; the second computer's figures\n", computers,
              particles, seconds);
  std::printf("%6s %10s %12s %12s %10s %12s\n", "round", "recording", "ticks/s",
              "CPU ms/tick", "file MiB", "MiB/minute");
  for (int r = 1; r <= rounds; ++r) {
    for (bool recording : {false, true}) {
      const Result result = run(node, computers, particles, seconds, recording ? file : "");
      if (!result.ok) {
        std::printf("%6d %10s   failed\n", r, recording ? "yes" : "no");
        continue;
      }
      struct stat info {};
      const double mib = recording && stat(file.c_str(), &info) == 0
                             ? double(info.st_size) / (1024.0 * 1024.0)
                             : 0.0;
      std::printf("%6d %10s %12.1f %12.3f %10.1f %12.1f\n", r, recording ? "yes" : "no",
                  result.ticksPerSecond, result.cpuMsPerTick, mib,
                  recording ? mib * 60.0 / result.seconds : 0.0);
      std::fflush(stdout);
    }
  }
  std::remove(file.c_str());
  return 0;
}
