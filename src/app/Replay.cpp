// --replay (Replay.h).
#include "Replay.h"

#include <cstdio>

#include "CsvExport.h"

namespace {
// The recording could not be read at all, or the table not written.
constexpr int EXIT_REPLAY_FILE = 7;
}  // namespace

int exportRecordingTable(const std::string &path, const std::string &outPath) {
  std::string error, damage;
  long rows = 0;
  if (!lesson::exportCsv(path, outPath, error, damage, rows)) {
    std::fprintf(stderr, "Cannot export \"%s\": %s.\n", path.c_str(), error.c_str());
    return EXIT_REPLAY_FILE;
  }
  if (!damage.empty())
    std::fprintf(stderr,
                 "The recording \"%s\" is damaged %s; the table ends there.\n",
                 path.c_str(), damage.c_str());
  std::printf("Wrote %ld row(s) to \"%s\".\n", rows, outPath.c_str());
  return 0;
}
