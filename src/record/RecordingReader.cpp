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
  error = decodeHeader(bytes, got, head);
  if (!error.empty()) return false;
  good = HEADER_SIZE;
  return true;
}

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
  const auto stop = [&](const std::string &why) {
    damaged = "at byte " + std::to_string(good) + " (chunk " + std::to_string(chunks + 1) +
              "): " + why;
    ended = true;
    return false;
  };
  uint8_t head[CHUNK_HEADER_SIZE];
  const size_t got = std::fread(head, 1, CHUNK_HEADER_SIZE, file);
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
  const std::string wrong =
      decodePayload(buffer.data(), buffer.size(), chunk.records, this->head.balls, ticks);
  if (!wrong.empty()) return stop(wrong);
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
