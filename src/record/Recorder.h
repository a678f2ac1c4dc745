// Writes a recorded session as it happens. The application's thread adds
// one tick at a time (a few memory copies); whole chunks go to a writer
// thread of the recorder's own, which writes and syncs them, so a slow disk
// never holds a tick up. A chunk is sealed at least every half second, so a
// crash of the program (or of the machine, once the chunk is synced) loses
// at most the last second. A failed write (a full disk, a removed
// device) or a disk that falls far behind stops the recording for good:
// the recorder then takes nothing more, and failure() says why; the
// program around it goes on untouched.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RecordingFormat.h"

namespace vrec {

class Recorder {
public:
  // Seals a chunk after this long, or at this size, whichever comes first.
  static constexpr double CHUNK_SECONDS = 0.5;
  static constexpr size_t CHUNK_BYTES = 4u << 20;
  // More than this waiting for the disk stops the recording.
  static constexpr size_t MOST_WAITING = 128u << 20;

  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Creates (or replaces) path and writes the header. False with error set
  // when the file cannot be made.
  bool open(const std::string &path, const Header &header, std::string &error);
  // Adds one tick; now is the time of day in seconds (for sealing chunks).
  // Does nothing once stopped.
  void addTick(const Tick &tick, double now);
  // Seals what is waiting and writes it, then ends the writer. Returns the
  // failure text, empty when everything was written.
  std::string close();

  bool isRecording() const { return opened && !stopped; }
  // Empty while everything goes well; else the reason the recording stopped
  // (once set, it stays). Read from the application's thread.
  std::string failure();
  uint64_t bytesWritten();

private:
  void seal();
  void writerLoop();
  bool writeAll(const uint8_t *data, size_t size, std::string &error);

  int fd = -1;
  bool opened = false;
  bool stopped = false;
  std::vector<uint8_t> payload;
  uint32_t records = 0;
  uint32_t firstTick = 0;
  double chunkStarted = -1.0;

  std::thread writer;
  std::mutex mutex;
  std::condition_variable wake;
  // Sealed chunks: each header, then its payload (moved, not copied).
  std::deque<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> waiting;
  size_t waitingBytes = 0;
  bool ending = false;
  std::string failed;
  uint64_t written = 0;
};

}  // namespace vrec
