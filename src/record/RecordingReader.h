// Reads a recorded session chunk by chunk, checking each against its length
// and checksum before anything of it is used. At the first chunk that is
// cut, damaged or malformed it stops, and damage() says where: everything
// before that point can be played.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "RecordingFormat.h"

namespace vrec {

class RecordingReader {
public:
  RecordingReader() = default;
  ~RecordingReader();
  RecordingReader(const RecordingReader &) = delete;
  RecordingReader &operator=(const RecordingReader &) = delete;

  // Opens path and reads its header; false with error set otherwise.
  bool open(const std::string &path, std::string &error);
  const Header &header() const { return head; }
  // Appends the next chunk's ticks; false at the end of the file or at
  // damage (then nothing of the bad chunk is appended).
  bool nextChunk(std::vector<Tick> &ticks);
  // Empty while nothing is wrong; else what is wrong and at which byte.
  const std::string &damage() const { return damaged; }
  // Bytes of whole, checked chunks read so far (with the header).
  uint64_t goodBytes() const { return good; }
  // Seeks back to the first chunk.
  void rewind();

private:
  std::FILE *file = nullptr;
  Header head;
  std::string damaged;
  uint64_t good = 0;
  uint32_t chunks = 0;
  bool ended = false;
  std::vector<uint8_t> buffer;
};

// Where each whole chunk of a recording lies and what it holds, for
// playing it from any point without holding it all in memory.
struct ChunkEntry {
  uint64_t offset = 0;       // of the chunk's header
  double firstWall = 0;      // wall seconds of its first tick
  double lastWall = 0;       // and of its last
  double fullWall = -1;      // of its first tick with every position, or -1
  double lastLesson = 0;     // lesson time of its last tick
};

// Reads the file at path through, checking every chunk, into index; damage
// tells where it stops early. False (with error) when the file cannot be
// read at all.
bool indexRecording(const std::string &path, Header &header, std::vector<ChunkEntry> &index,
                    std::string &damage, std::string &error);
// The ticks of the chunk at offset (an index entry's), appended to ticks.
bool readChunkAt(const std::string &path, uint32_t balls, uint64_t offset,
                 std::vector<Tick> &ticks, std::string &error);

// Every tick of the file at path into ticks; what is wrong into damage
// (empty for a whole file). False (with error) only when the file cannot
// be read at all.
bool readRecording(const std::string &path, Header &header, std::vector<Tick> &ticks,
                   std::string &damage, std::string &error);

}  // namespace vrec
