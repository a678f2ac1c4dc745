// Encoding and decoding of recorded sessions (RecordingFormat.h).
#include "RecordingFormat.h"

#include <cmath>
#include <cstring>

namespace vrec {

namespace {

void putU8(std::vector<uint8_t> &out, uint8_t v) { out.push_back(v); }
// The low byte goes first on any host: 0x1234 becomes 34 12. The wider writers below follow the
// same order.
void putU16(std::vector<uint8_t> &out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void putU32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void putU64(std::vector<uint8_t> &out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Copies the float's bit pattern into an integer, so NaN and negative zero keep their exact bits
// and the integer writer settles the byte order.
void putF32(std::vector<uint8_t> &out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  putU32(out, bits);
}
void putF64(std::vector<uint8_t> &out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  putU64(out, bits);
}

// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t u32At(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}
uint64_t u64At(const uint8_t *p) {
  return uint64_t(u32At(p)) | uint64_t(u32At(p + 4)) << 32;
}
float f32At(const uint8_t *p) {
  const uint32_t bits = u32At(p);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}
double f64At(const uint8_t *p) {
  const uint64_t bits = u64At(p);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

// A reader that never runs past its end.
class Cursor {
public:
  Cursor(const uint8_t *data, size_t size) : at(data), end(data + size) {}
  // Compares with what is left instead of moving the pointer, so a huge n from a damaged file
  // cannot wrap around. The reading calls below do not check for themselves: the caller must have
  // asked has(), or know the size, first.
  bool has(size_t n) const { return size_t(end - at) >= n; }
  size_t left() const { return size_t(end - at); }
  uint8_t u8() { return *at++; }
  uint16_t u16() {
    const uint16_t v = uint16_t(at[0] | at[1] << 8);
    at += 2;
    return v;
  }
  uint32_t u32() {
    const uint32_t v = u32At(at);
    at += 4;
    return v;
  }
  float f32() {
    const float v = f32At(at);
    at += 4;
    return v;
  }
  double f64() {
    const double v = f64At(at);
    at += 8;
    return v;
  }

private:
  const uint8_t *at;
  const uint8_t *end;
};

// The bytes of a tick record before its changes: kind, flags, padding, index, two doubles, three
// floats and the count, 40 in all. It must match what appendTick writes.
constexpr size_t TICK_FIXED = 1 + 1 + 2 + 4 + 8 + 8 + 12 + 4;
// One change: a 4-byte ball number and three 4-byte floats.
constexpr size_t CHANGE_SIZE = 16;

}  // namespace

// Table-driven CRC-32, low bit first. The inversions at both ends cancel between calls, so passing
// an earlier result as crc continues that checksum over the next bytes.
uint32_t crc32(const uint8_t *data, size_t size, uint32_t crc) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // Eight single-bit steps for each byte value. For n = 128, seven shifts bring the bit down
      // to 1 and the eighth leaves 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::vector<uint8_t> encodeHeader(const Header &header) {
  std::vector<uint8_t> out(FILE_MAGIC, FILE_MAGIC + sizeof FILE_MAGIC);
  putU32(out, header.version);
  putU32(out, uint32_t(HEADER_SIZE));
  putU32(out, header.balls);
  putU32(out, header.perComputer);
  putU32(out, header.computers);
  putU32(out, header.observer);
  putU64(out, uint64_t(header.startedUnixMs));
  putU32(out, 0);  // reserved
  // Must come last: it covers every byte before it, and decodeHeader looks for it in the final
  // four bytes of HEADER_SIZE.
  putU32(out, crc32(out.data(), out.size()));
  return out;
}

// Returns an empty string on success, else the reason. Fields are gathered in a local Header, so
// the caller's stays untouched on failure.
std::string decodeHeader(const uint8_t *data, size_t size, Header &header) {
  if (size < HEADER_SIZE) return "the file is shorter than its header";
  // Tested before the checksum, so that a file of another kind is reported as such and not as a
  // damaged recording.
  if (std::memcmp(data, FILE_MAGIC, sizeof FILE_MAGIC) != 0)
    return "not a Velotrix recording";
  if (crc32(data, HEADER_SIZE - 4) != u32At(data + HEADER_SIZE - 4))
    return "the header does not match its checksum";
  Cursor c(data + sizeof FILE_MAGIC, HEADER_SIZE - sizeof FILE_MAGIC);
  Header h;
  h.version = c.u32();
  const uint32_t length = c.u32();
  h.balls = c.u32();
  h.perComputer = c.u32();
  h.computers = c.u32();
  h.observer = c.u32();
  h.startedUnixMs = int64_t(uint64_t(c.u32()) | uint64_t(c.u32()) << 32);
  if (h.version != FORMAT_VERSION)
    return "format version " + std::to_string(h.version) +
           ", this program reads version " + std::to_string(FORMAT_VERSION);
  if (length != HEADER_SIZE) return "a header of an unknown length";
  // The product is taken in 64 bits: in 32 bits, 65537 times 65537 would wrap to 131073 and could
  // pass for a matching count.
  if (h.balls == 0 || h.balls > MAX_BALLS || h.perComputer == 0 ||
      h.computers == 0 || uint64_t(h.perComputer) * h.computers != h.balls)
    return "a header whose particle counts do not agree";
  header = h;
  return "";
}

// Writes one record, or two when the tick carries visibility; Recorder::addTick counts them by the
// same rule, and the two must stay in step. The visibility record goes first because decodePayload
// attaches it to the tick that follows.
void appendTick(std::vector<uint8_t> &payload, const Tick &tick) {
  if (!tick.visible.empty()) {
    putU8(payload, VISIBILITY);
    putU32(payload, uint32_t(tick.visible.size()));
    payload.insert(payload.end(), tick.visible.begin(), tick.visible.end());
  }
  putU8(payload, TICK);
  putU8(payload, tick.flags);
  // Padding that brings the index to offset 4; the decoder skips it.
  putU16(payload, 0);
  putU32(payload, tick.index);
  putF64(payload, tick.lessonTime);
  putF64(payload, tick.wallSeconds);
  putF32(payload, tick.magneticField);
  putF32(payload, tick.electricField);
  putF32(payload, tick.ratio);
  putU32(payload, uint32_t(tick.changes.size()));
  static const bool littleEndian = [] {
    const uint32_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
  }();
  if (!littleEndian) {
    for (const PositionChange &change : tick.changes) {
      putU32(payload, change.ball);
      for (float v : change.position) putF32(payload, v);
    }
    return;
  }
  // Thousands a tick: on a little-endian host the bits go as they are.
  const size_t at = payload.size();
  // Grows once and fills in place: 1000 changes add 16000 bytes. The result must match the loop
  // above byte for byte.
  payload.resize(at + tick.changes.size() * CHANGE_SIZE);
  uint8_t *p = payload.data() + at;
  for (const PositionChange &change : tick.changes) {
    std::memcpy(p, &change.ball, 4);
    std::memcpy(p + 4, change.position, 12);
    p += CHANGE_SIZE;
  }
}

// The checksum covers the payload only, not the fields of this header.
std::vector<uint8_t> encodeChunkHeader(const std::vector<uint8_t> &payload,
                                       uint32_t records, uint32_t firstTick) {
  std::vector<uint8_t> out(CHUNK_MAGIC, CHUNK_MAGIC + sizeof CHUNK_MAGIC);
  putU32(out, uint32_t(payload.size()));
  putU32(out, records);
  putU32(out, firstTick);
  putU32(out, crc32(payload.data(), payload.size()));
  return out;
}

// The caller must supply at least 20 bytes, as no size is passed to check. The payload's checksum
// is only copied out here, not compared.
std::string decodeChunkHeader(const uint8_t *data, ChunkHeader &chunk) {
  if (std::memcmp(data, CHUNK_MAGIC, sizeof CHUNK_MAGIC) != 0)
    return "no chunk starts here";
  chunk.payloadLength = u32At(data + 4);
  chunk.records = u32At(data + 8);
  chunk.firstTick = u32At(data + 12);
  chunk.crc = u32At(data + 16);
  if (chunk.payloadLength > MAX_CHUNK_PAYLOAD)
    return "a chunk claims " + std::to_string(chunk.payloadLength) + " bytes";
  return "";
}

// Decodes exactly `records` records, where a visibility record counts as one of its own. Ticks are
// collected aside and appended only once the whole payload has passed, so a failure leaves `ticks`
// as it was.
std::string decodePayload(const uint8_t *data, size_t size, uint32_t records,
                          uint32_t balls, std::vector<Tick> &ticks) {
  std::vector<Tick> decoded;
  std::vector<uint8_t> visible;
  Cursor c(data, size);
  for (uint32_t r = 0; r < records; ++r) {
    if (!c.has(1)) return "a chunk holds fewer records than it says";
    const uint8_t kind = c.u8();
    if (kind == VISIBILITY) {
      if (!c.has(4)) return "a cut visibility record";
      const uint32_t bytes = c.u32();
      // One bit per ball, rounded up to whole bytes: 10 balls need 2.
      if (bytes != (balls + 7) / 8 || !c.has(bytes))
        return "a visibility record of the wrong size";
      visible.resize(bytes);
      for (uint32_t i = 0; i < bytes; ++i) visible[i] = c.u8();
    } else if (kind == TICK) {
      // The kind byte is already consumed, hence one less.
      if (!c.has(TICK_FIXED - 1)) return "a cut tick record";
      Tick t;
      t.flags = c.u8();
      c.u16();
      t.index = c.u32();
      t.lessonTime = c.f64();
      t.wallSeconds = c.f64();
      t.magneticField = c.f32();
      t.electricField = c.f32();
      t.ratio = c.f32();
      const uint32_t count = c.u32();
      // Checked before the resize, so a damaged count cannot ask for a huge allocation.
      if (count > balls || !c.has(size_t(count) * CHANGE_SIZE))
        return "a tick record with more positions than it holds";
      t.changes.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        PositionChange &change = t.changes[i];
        change.ball = c.u32();
        for (float &v : change.position) v = c.f32();
        if (change.ball >= balls) return "a position of a particle beyond the header's";
      }
      // Hands the bytes to this tick and leaves none for the next, so a tick without a visibility
      // record of its own gets an empty list.
      t.visible.swap(visible);
      visible.clear();
      decoded.push_back(std::move(t));
    } else {
      // Records carry no general length, so there is no way to step over an unknown one.
      return "a record of unknown kind " + std::to_string(kind);
    }
  }
  if (c.left() != 0) return "a chunk with bytes after its last record";
  for (Tick &t : decoded) ticks.push_back(std::move(t));
  return "";
}

}  // namespace vrec
