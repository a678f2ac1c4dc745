// Headless group benchmark: k computers (processes) on loopback, each with P
// particles, run the real tick and network layer for a fixed time. Reports
// ticks per second per process, positions applied from other computers per
// second, and peak memory.
//
//   group_bench [--seconds T] [--computers 1,2,4] [--particles 10,100,1000,10000]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Splits at commas: "1,2,4" gives {1, 2, 4}. atoi turns an item that is not a number into 0, and
// an empty text gives an empty list, which leaves the table without rows.
std::vector<int> parseList(const char *text) {
  std::vector<int> values;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) values.push_back(std::atoi(item.c_str()));
  return values;
}

// One node's figures; ok stays false until a complete RESULT line has been parsed, so the zeros
// are not taken for measurements.
struct NodeResult {
  double ticksPerSecond = 0;
  double remotePerSecond = 0;
  long peakKiB = 0;
  double cpuMsPerTick = 0;
  bool ok = false;
};

// Reads until the node closes its output, so the call blocks for the rest of the run. It takes
// over the stream and closes it with pclose, which also waits for the process; the caller must not
// use it again.
NodeResult readResult(FILE *node) {
  NodeResult result;
  char line[512];
  while (std::fgets(line, sizeof line, node)) {
    if (std::strncmp(line, "RESULT", 6) == 0) {
      const char *t = std::strstr(line, "ticks_per_second=");
      const char *r = std::strstr(line, "remote_per_second=");
      const char *m = std::strstr(line, "peak_kib=");
      if (t && r && m) {
        // The offsets are the lengths of the keys: "ticks_per_second=" has 17 characters, so t +
        // 17 points at the first digit. A renamed key needs its offset changed too.
        result.ticksPerSecond = std::atof(t + 17);
        result.remotePerSecond = std::atof(r + 18);
        result.peakKiB = std::atol(m + 9);
        // Optional: a line without this key still counts as a result, with 0 ms per tick.
        const char *c = std::strstr(line, "cpu_ms_per_tick=");
        if (c) result.cpuMsPerTick = std::atof(c + 16);
        result.ok = true;
      }
    } else if (std::strncmp(line, "ERROR", 5) == 0) {
      std::fprintf(stderr, "node: %s", line);
    }
  }
  pclose(node);
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  std::string self = argv[0];
  // Keeps the slash: "./build/group_bench" gives "./build/". Without a slash npos + 1 wraps to 0,
  // dir is empty and the shell looks for group_node in its PATH.
  const std::string dir = self.substr(0, self.find_last_of('/') + 1);
  const std::string nodeProgram = dir + "group_node";

  double seconds = 5;
  std::vector<int> computerCounts = {1, 2, 4};
  std::vector<int> particleCounts = {10, 100, 1000, 10000};
  // Options are read in pairs; a last option without a value and unknown names are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--computers")) computerCounts = parseList(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--particles")) particleCounts = parseList(argv[i + 1]);
  }

  // CPU ms/tick: processor time of a computer's process (all its threads)
  // per tick, the mean over the computers; unlike ticks/s it hardly depends
  // on what else runs on the machine.
  std::printf("%9s %9s %14s %14s %18s %12s %12s\n", "computers", "particles",
              "min ticks/s", "mean ticks/s", "remote pos./s/proc",
              "peak MiB", "CPU ms/tick");
  for (int k : computerCounts) {
    for (int p : particleCounts) {
      const std::string common = " --computers " + std::to_string(k) +
                                 " --particles " + std::to_string(p) +
                                 " --seconds " + std::to_string(seconds);
      // The first computer starts alone, without --peer, because the others need the port it
      // prints.
      FILE *first = popen((nodeProgram + common).c_str(), "r");
      if (!first) return 1;
      char line[256];
      int port = 0;
      // Stops right after the PORT line; the rest of the stream stays for readResult().
      while (std::fgets(line, sizeof line, first)) {
        if (std::sscanf(line, "PORT %d", &port) == 1) break;
      }
      if (port == 0) {
        std::fprintf(stderr, "the first computer did not listen\n");
        return 1;
      }
      std::vector<FILE *> nodes = {first};
      for (int i = 1; i < k; ++i) {
        const std::string command = nodeProgram + common +
                                    " --peer 127.0.0.1:" + std::to_string(port) +
                                    " | grep -v '^PORT'";
        nodes.push_back(popen(command.c_str(), "r"));
      }
      double minTicks = 1e300, sumTicks = 0, sumRemote = 0, sumCpu = 0;
      long peak = 0;
      int ok = 0;
      // All nodes are already running side by side here. Reading them one after another does not
      // distort the figures, since each node times itself.
      for (FILE *node : nodes) {
        const NodeResult result = readResult(node);
        if (!result.ok) continue;
        ++ok;
        if (result.ticksPerSecond < minTicks) minTicks = result.ticksPerSecond;
        sumTicks += result.ticksPerSecond;
        sumRemote += result.remotePerSecond;
        sumCpu += result.cpuMsPerTick;
        if (result.peakKiB > peak) peak = result.peakKiB;
      }
      // The means below divide by k, so they hold only when every node answered. With 3 of 4
      // results the row says "1 of 4 computers failed" and the next count is tried.
      if (ok != k) {
        std::printf("%9d %9d   %d of %d computers failed\n", k, p, k - ok, k);
        continue;
      }
      // The peak is the largest single process, not a sum, turned from KiB into MiB: 51200 prints
      // as 50.0.
      std::printf("%9d %9d %14.1f %14.1f %18.0f %12.1f %12.2f\n", k, p, minTicks,
                  sumTicks / k, sumRemote / k, peak / 1024.0, sumCpu / k);
    }
  }
  return 0;
}
