// Reading recorded sessions (RecordingReader.h).
#include "RecordingReader.h"

#include <cerrno>
#include <cstring>

namespace vrec {

RecordingReader::~RecordingReader() {
  if (file) std::fclose(file);
}

bool RecordingReader::open(const std::string &path, std::string &error) {
  file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  uint8_t bytes[HEADER_SIZE];
  const size_t got = std::fread(bytes, 1, HEADER_SIZE, file);
  // Passes the count actually read, because after a short read the rest of bytes is uninitialised.
  error = decodeHeader(bytes, got, head);
  if (!error.empty()) return false;
  good = HEADER_SIZE;
  return true;
}

// Puts the byte count, chunk count and end flag back together with the file position, since
// nextChunk() relies on all of them agreeing. The header read by open() stays valid, and the seek
// also clears the stream's end-of-file mark.
void RecordingReader::rewind() {
  if (!file) return;
  std::fseek(file, long(HEADER_SIZE), SEEK_SET);
  damaged.clear();
  good = HEADER_SIZE;
  chunks = 0;
  ended = false;
}

bool RecordingReader::nextChunk(std::vector<Tick> &ticks) {
  if (!file || ended) return false;
  // good and chunks advance only after a chunk has passed every check, so here they still describe
  // the chunk that failed: a bad first chunk is reported as "at byte 48 (chunk 1)". Setting ended
  // keeps later calls from reading on from the middle of a chunk.
  const auto stop = [&](const std::string &why) {
    damaged = "at byte " + std::to_string(good) + " (chunk " + std::to_string(chunks + 1) +
              "): " + why;
    ended = true;
    return false;
  };
  uint8_t head[CHUNK_HEADER_SIZE];
  const size_t got = std::fread(head, 1, CHUNK_HEADER_SIZE, file);
  // Nothing left exactly at a chunk boundary is the normal end and leaves damage() empty. With 1
  // to 19 bytes, or a read error that is not end of file, the next test reports damage instead.
  if (got == 0 && std::feof(file)) {
    ended = true;
    return false;
  }
  if (got < CHUNK_HEADER_SIZE) return stop("the file ends inside a chunk's header");
  ChunkHeader chunk;
  const std::string bad = decodeChunkHeader(head, chunk);
  if (!bad.empty()) return stop(bad);
  buffer.resize(chunk.payloadLength);
  if (std::fread(buffer.data(), 1, buffer.size(), file) < buffer.size())
    return stop("the file ends inside a chunk");
  if (crc32(buffer.data(), buffer.size()) != chunk.crc)
    return stop("the chunk does not match its checksum");
  // The payload is decoded only once its checksum matches. this-> is needed because the local head
  // array hides the file header of the same name.
  const std::string wrong =
      decodePayload(buffer.data(), buffer.size(), chunk.records, this->head.balls, ticks);
  if (!wrong.empty()) return stop(wrong);
  // After a first chunk with a 100-byte payload this is 48 + 20 + 100 = 168, the offset at which
  // the next chunk's header starts.
  good += CHUNK_HEADER_SIZE + chunk.payloadLength;
  ++chunks;
  return true;
}

bool readRecording(const std::string &path, Header &header, std::vector<Tick> &ticks,
                   std::string &damage, std::string &error) {
  RecordingReader reader;
  if (!reader.open(path, error)) return false;
  header = reader.header();
  while (reader.nextChunk(ticks)) {
  }
  damage = reader.damage();
  return true;
}

}  // namespace vrec

namespace vrec {

bool indexRecording(const std::string &path, Header &header, std::vector<ChunkEntry> &index,
                    std::string &damage, std::string &error) {
  RecordingReader reader;
  if (!reader.open(path, error)) return false;
  header = reader.header();
  std::vector<Tick> ticks;
  for (;;) {
    ChunkEntry entry;
    // Must be taken before nextChunk(), which moves goodBytes() past the chunk it reads.
    entry.offset = reader.goodBytes();
    ticks.clear();
    if (!reader.nextChunk(ticks)) break;
    // A chunk without ticks has no first or last tick to describe, so it gets no entry.
    if (ticks.empty()) continue;
    entry.firstWall = ticks.front().wallSeconds;
    entry.lastWall = ticks.back().wallSeconds;
    entry.lastLesson = ticks.back().lessonTime;
    for (const Tick &t : ticks) {
      if (t.flags & TICK_FULL) {
        entry.fullWall = t.wallSeconds;
        break;
      }
    }
    index.push_back(entry);
  }
  damage = reader.damage();
  return true;
}

bool readChunkAt(const std::string &path, uint32_t balls, uint64_t offset,
                 std::vector<Tick> &ticks, std::string &error) {
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  uint8_t head[CHUNK_HEADER_SIZE];
  ChunkHeader chunk;
  std::vector<uint8_t> payload;
  // The steps run in order and stop at the first that fails, so the chunk header is decoded only
  // when all 20 bytes were read.
  bool ok = std::fseek(file, long(offset), SEEK_SET) == 0 &&
            std::fread(head, 1, CHUNK_HEADER_SIZE, file) == CHUNK_HEADER_SIZE &&
            (error = decodeChunkHeader(head, chunk)).empty();
  if (ok) {
    payload.resize(chunk.payloadLength);
    ok = std::fread(payload.data(), 1, payload.size(), file) == payload.size() &&
         crc32(payload.data(), payload.size()) == chunk.crc &&
         (error = decodePayload(payload.data(), payload.size(), chunk.records, balls, ticks))
             .empty();
  }
  std::fclose(file);
  // A failed seek, a short read or a wrong checksum sets no text of its own, unlike the two
  // decoders, so those cases get this one.
  if (!ok && error.empty()) error = "the file changed while it was played";
  return ok;
}

}  // namespace vrec
