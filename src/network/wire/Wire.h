// The layer's wire format: frames. Every connection carries frames: a
// 4-byte little-endian payload length, a 1-byte type and the payload. What
// the payloads hold is encoded in two units of their own: the control
// messages (ControlMessages.h: hello, refusal, member lists and changes,
// watch, recover) and the transactions (TransactionCodec.h: transaction
// bodies, batch runs, snapshot parts). validatePayload() here is the gate
// every peer's frame passes, whatever its type. Nothing here knows Coin, so
// the decoder can be built and fuzzed on its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vnet {

constexpr uint32_t kMagic = 0x5854'4c56;  // "VLTX" on the wire
constexpr uint16_t kProtocolVersion = 5;
constexpr size_t kFrameHeaderSize = 5;
// Largest payload a peer may announce; checked before anything is buffered.
constexpr uint32_t kMaxFramePayload = 16u << 20;
// Largest payload before a connection's hello was accepted: a hello and a
// refusal fit many times over, and a stranger cannot make this computer
// buffer more than this per connection.
constexpr uint32_t kMaxGreetingPayload = 4u << 10;
// What one string write may carry. A label is one short string; the bound
// keeps a single write from turning into hundreds of megabytes of strings
// on every computer (an SbString costs far more than its bytes on the wire).
constexpr uint32_t kMaxStringsPerWrite = 4096;
constexpr size_t kMaxWriteTextBytes = 1u << 20;
// Batches are cut into frames of about this size.
constexpr size_t kBatchFrameTarget = 256u << 10;
constexpr size_t kMaxPathLength = 32;
constexpr size_t kMaxGroupSize = 1024;

enum FrameType : uint8_t {
  FRAME_HELLO = 1,     // joiner -> member: magic, version, id, listening
                       // port, application tag
  FRAME_WELCOME = 2,   // sequencer -> joiner: the member list, joiner's index
  FRAME_REDIRECT = 3,  // member -> joiner: join the sequencer at this address
  FRAME_REFUSE = 4,    // either side: reason, the group's application tag,
                       // text; then the connection closes
  FRAME_SUBMIT = 5,    // member -> sequencer: first per-origin sequence
                       // number, count, transactions
  FRAME_BATCH = 6,     // sequencer -> members: ordered runs of transactions
                       // (origin, its first sequence number, count)
  FRAME_MEMBERS = 7,   // sequencer -> members: new member list, your index
  FRAME_HEARTBEAT = 8,
  FRAME_LEAVE = 9,     // member -> sequencer: leaving the group
  FRAME_CLOSING = 10,  // sequencer -> members: it leaves; everything it
                       // ordered has been sent
  FRAME_ACK = 11,      // member -> sequencer: stream entries received
  FRAME_STABLE = 12,   // sequencer -> members: entries every member has
  FRAME_RECOVER = 13,  // survivor -> successor: the sequencer is lost;
                       // group, lost sequencer, id, entries received,
                       // oldest entry kept, listening port
  FRAME_FETCH = 14,    // successor -> survivor: send the entries you keep
                       // from this one on
  FRAME_INSTALL = 15,  // successor -> survivor: the new member list, first
                       // the new sequencer, after the entries you lacked
  FRAME_WATCH = 16,    // sequencer -> observer: the group's tag, whether it
                       // admits members, the closing callback, the member
                       // list at the snapshot's point of the order
  FRAME_SNAPSHOT = 17, // sequencer -> observer: one part of the values of
                       // the replicated fields at that point
  FRAME_TYPE_LAST = FRAME_SNAPSHOT,
  // sequencer -> members and observers: computers that joined or left, one
  // stream entry (the whole list travels only in WELCOME, WATCH, INSTALL)
  FRAME_MEMBER_CHANGE = 0x50,
  // Observers fed by a member (ObserverFeed.cpp).
  FRAME_OBSERVER_SUBMIT = 0x70  // member -> sequencer: an observer's SUBMIT
                                // it passes on: the observer's id, then the
                                // SUBMIT payload
};

enum ValueType : uint8_t {
  VALUE_VEC3F = 1,    // three IEEE floats, bit for bit
  VALUE_MFSTRING = 2, // start index, count, strings byte for byte
  VALUE_TEXT = 3      // any field, as its text in the file format
};

// Appends little-endian values to a byte vector.
class WireWriter {
public:
  explicit WireWriter(std::vector<uint8_t> &out) : out(out) {}
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    u32(bits);
  }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out.push_back(uint8_t(v) | 0x80);
      v >>= 7;
    }
    out.push_back(uint8_t(v));
  }
  void bytes(const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    out.insert(out.end(), p, p + size);
  }
  void string(std::string_view s) {
    varint(s.size());
    bytes(s.data(), s.size());
  }

private:
  void put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
  }
  std::vector<uint8_t> &out;
};

// Bounds-checked reads; every call returns false once the data runs out.
class WireReader {
public:
  WireReader(const uint8_t *data, size_t size) : p(data), end(data + size) {}
  bool u8(uint8_t &v) {
    if (p == end) return false;
    v = *p++;
    return true;
  }
  bool u16(uint16_t &v) { return get(v, 2); }
  bool u32(uint32_t &v) { return get(v, 4); }
  bool u64(uint64_t &v) { return get(v, 8); }
  bool f32(float &v) {
    uint32_t bits;
    if (!u32(bits)) return false;
    std::memcpy(&v, &bits, 4);
    return true;
  }
  bool varint(uint64_t &v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) return false;
      uint8_t b = *p++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool varint32(uint32_t &v) {
    uint64_t w;
    if (!varint(w) || w > 0xffffffffu) return false;
    v = uint32_t(w);
    return true;
  }
  bool bytes(size_t n, const uint8_t *&out) {
    if (size_t(end - p) < n) return false;
    out = p;
    p += n;
    return true;
  }
  bool string(std::string_view &s) {
    uint64_t n;
    const uint8_t *d;
    if (!varint(n) || n > remaining() || !bytes(size_t(n), d)) return false;
    s = std::string_view(reinterpret_cast<const char *>(d), size_t(n));
    return true;
  }
  size_t remaining() const { return size_t(end - p); }
  bool atEnd() const { return p == end; }
  const uint8_t *position() const { return p; }

private:
  template <typename T> bool get(T &v, int n) {
    if (end - p < n) return false;
    uint64_t r = 0;
    for (int i = 0; i < n; ++i) r |= uint64_t(p[i]) << (8 * i);
    v = T(r);
    p += n;
    return true;
  }
  const uint8_t *p;
  const uint8_t *end;
};

// Buffers of large frames, recycled: a stream of frames of a few hundred
// KiB would otherwise take fresh pages from the system (a page fault each)
// for every frame. A few are kept, of bounded size; the rest is freed.
constexpr size_t kMinSpareBuffer = 64u << 10;
constexpr size_t kMaxSpareBuffer = 2 * kBatchFrameTarget;
// An empty vector, with the capacity of a recycled one when there is one.
std::vector<uint8_t> takeSpareBuffer();
// Keeps v's memory for a later takeSpareBuffer() when it is of a size
// worth keeping and there is room; frees it otherwise. v is left empty.
void giveSpareBuffer(std::vector<uint8_t> &v);

// Cuts a byte stream into frames. The length is checked against the cap
// before any of the payload is buffered.
class FrameDecoder {
public:
  struct Frame {
    uint8_t type;
    const uint8_t *payload;
    size_t size;
  };
  // Calls onFrame(const Frame &) for every complete frame. Returns false on a
  // malformed stream; error() then says why and the decoder stays failed.
  template <typename F> bool feed(const uint8_t *data, size_t size, F &&onFrame);
  const std::string &error() const { return failure; }
  bool failed() const { return !failure.empty(); }
  bool hasPartialFrame() const { return !pending.empty(); }
  // Lowers or restores the largest payload accepted (at most
  // kMaxFramePayload).
  void setLimit(uint32_t bytes) { limit = std::min(bytes, kMaxFramePayload); }
  uint32_t getLimit() const { return limit; }
  // Bytes of an incomplete frame held (released when it completes).
  size_t pendingBytes() const { return pending.capacity(); }

private:
  bool checkHeader(const uint8_t *header, uint32_t &length);
  uint32_t limit = kMaxFramePayload;
  std::vector<uint8_t> pending;
  std::string failure;
};

template <typename F>
bool FrameDecoder::feed(const uint8_t *data, size_t size, F &&onFrame) {
  if (failed()) return false;
  if (!pending.empty()) {
    // Complete the frame that started in an earlier read.
    size_t need = kFrameHeaderSize;
    uint32_t length = 0;
    if (pending.size() >= kFrameHeaderSize) {
      if (!checkHeader(pending.data(), length)) return false;
      need += length;
    } else {
      size_t take = std::min(size, kFrameHeaderSize - pending.size());
      pending.insert(pending.end(), data, data + take);
      data += take;
      size -= take;
      if (pending.size() < kFrameHeaderSize) return true;
      if (!checkHeader(pending.data(), length)) return false;
      need += length;
    }
    if (need > kMinSpareBuffer && pending.capacity() < need) {
      // The whole frame in one buffer, copied once, in recycled memory.
      std::vector<uint8_t> whole = takeSpareBuffer();
      whole.reserve(need);
      whole.insert(whole.end(), pending.begin(), pending.end());
      pending.swap(whole);
      giveSpareBuffer(whole);
    }
    size_t take = std::min(size, need - pending.size());
    pending.insert(pending.end(), data, data + take);
    data += take;
    size -= take;
    if (pending.size() < need) return true;
    onFrame(Frame{pending[4], pending.data() + kFrameHeaderSize, length});
    // A large frame's buffer is not kept for the next small one.
    if (pending.capacity() > kMinSpareBuffer) giveSpareBuffer(pending);
    else pending.clear();
  }
  while (size >= kFrameHeaderSize) {
    uint32_t length;
    if (!checkHeader(data, length)) return false;
    if (size - kFrameHeaderSize < length) break;
    onFrame(Frame{data[4], data + kFrameHeaderSize, length});
    data += kFrameHeaderSize + length;
    size -= kFrameHeaderSize + length;
  }
  pending.insert(pending.end(), data, data + size);
  return true;
}

// Starts a frame of the given type in out; finishFrame fills in the length.
size_t beginFrame(std::vector<uint8_t> &out, FrameType type);
void finishFrame(std::vector<uint8_t> &out, size_t frameStart);

// Fully validates a frame payload of the given type (used on everything a
// peer sends before it is acted on, and by the fuzzer).
bool validatePayload(uint8_t type, const uint8_t *data, size_t size,
                     std::string &error);

}  // namespace vnet

// What the frames carry; included here so that a role that speaks frames
// includes one header.
#include "wire/ControlMessages.h"
#include "wire/TransactionCodec.h"
