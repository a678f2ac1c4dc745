// The file a recorded session is kept in (docs/lesson-data.md has the
// whole layout): a header with the scene's shape, then chunks, each with
// its own length and CRC-32, each holding whole tick records. A tick record
// is what the recording computer had applied when the tick's process()
// returned: the lesson time, B, E, Ratio, the run state, and the position
// of every particle that changed since the tick before (the first tick
// lists them all), bit for bit. A reader stops at the first chunk that is
// cut or does not match its checksum, and says where.
//
// Integers and floats are little-endian, as the machines we build for hold
// them; the encoding here writes and reads them byte by byte all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrec {

constexpr char FILE_MAGIC[8] = {'V', 'L', 'X', 'R', 'E', 'C', 'O', 'R'};
constexpr uint32_t FORMAT_VERSION = 1;
constexpr size_t HEADER_SIZE = 48;
constexpr char CHUNK_MAGIC[4] = {'C', 'H', 'N', 'K'};
constexpr size_t CHUNK_HEADER_SIZE = 20;
// A chunk's payload is refused beyond this, before anything is read of it.
constexpr uint32_t MAX_CHUNK_PAYLOAD = 64u << 20;
// A header may name at most this many particles.
constexpr uint32_t MAX_BALLS = 1u << 24;

enum RecordKind : uint8_t {
  TICK = 1,        // a tick: times, parameters, changed positions
  VISIBILITY = 2,  // which particles are shown from this tick on
};

enum TickFlags : uint8_t {
  TICK_PAUSED = 1,  // the group was paused
  TICK_FULL = 2,    // every particle's position follows, not only changes
};

struct Header {
  uint32_t version = FORMAT_VERSION;
  uint32_t balls = 0;
  uint32_t perComputer = 0;
  uint32_t computers = 0;
  uint32_t observer = 0;      // 1: recorded on an observer
  int64_t startedUnixMs = 0;  // the time of day the recording started
};

struct PositionChange {
  uint32_t ball;
  float position[3];
};

struct Tick {
  uint32_t index = 0;          // counts the recording's ticks from 0
  uint8_t flags = 0;
  double lessonTime = 0;       // simulated seconds since the start or last reset
  double wallSeconds = 0;      // seconds since the recording started
  float magneticField = 0, electricField = 0, ratio = 0;
  std::vector<PositionChange> changes;
  // Set when a VISIBILITY record came with this tick: bit i % 8 of byte
  // i / 8, 1 for shown.
  std::vector<uint8_t> visible;
};

uint32_t crc32(const uint8_t *data, size_t size, uint32_t crc = 0);

std::vector<uint8_t> encodeHeader(const Header &header);
// Empty text on success, else why the header is refused.
std::string decodeHeader(const uint8_t *data, size_t size, Header &header);

// Appends tick's records (VISIBILITY first when it carries one) to payload.
void appendTick(std::vector<uint8_t> &payload, const Tick &tick);
// The chunk header for payload holding records records from firstTick on.
std::vector<uint8_t> encodeChunkHeader(const std::vector<uint8_t> &payload,
                                       uint32_t records, uint32_t firstTick);

struct ChunkHeader {
  uint32_t payloadLength = 0;
  uint32_t records = 0;
  uint32_t firstTick = 0;
  uint32_t crc = 0;
};
std::string decodeChunkHeader(const uint8_t *data, ChunkHeader &chunk);
// The ticks of one checked payload, appended to ticks; empty text on
// success, else what is wrong (nothing of a bad payload is kept). balls
// bounds the particle indices.
std::string decodePayload(const uint8_t *data, size_t size, uint32_t records,
                          uint32_t balls, std::vector<Tick> &ticks);

}  // namespace vrec
