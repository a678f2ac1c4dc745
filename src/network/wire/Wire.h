// The layer's wire format. Every connection carries frames: a 4-byte
// little-endian payload length, a 1-byte type and the payload. This file knows
// nothing of Coin, so the decoder can be built and fuzzed on its own.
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

struct Hello {
  uint32_t magic = kMagic;
  uint16_t version = kProtocolVersion;
  uint64_t id = 0;
  uint16_t listenPort = 0;
  // What the application replicates (the program: its particle count);
  // a joiner must carry the group's.
  uint64_t applicationTag = 0;
  uint8_t flags = 0;  // HelloFlags
};
enum HelloFlags : uint8_t {
  // The joiner watches: it is no member, takes a snapshot and then the
  // order, and may submit transactions.
  HELLO_OBSERVER = 1
};
void encodeHello(std::vector<uint8_t> &out, const Hello &hello);
bool decodeHello(const uint8_t *data, size_t size, Hello &hello);
// Only the magic and version, which every version of the hello starts with.
bool decodeHelloVersion(const uint8_t *data, size_t size, uint32_t &magic,
                        uint16_t &version);

enum RefuseReason : uint8_t {
  REFUSE_OTHER = 0,
  REFUSE_VERSION = 1,
  REFUSE_CLOSED = 2,   // the group no longer admits computers
  REFUSE_TAG = 3,      // the joiner replicates something else
  REFUSE_LEFT = 4,     // the computer asked has left its group
  REFUSE_FULL = 5,
  REFUSE_LIMIT = 0x40,  // a limit of the joiner's address (how many, how
                        // often, a wait after a drop); the text says which
  REFUSE_LAST = REFUSE_LIMIT
};
struct Refusal {
  uint8_t reason = REFUSE_OTHER;
  uint64_t applicationTag = 0;  // the refusing group's
  std::string_view text;
};
void encodeRefusal(std::vector<uint8_t> &out, uint8_t reason, uint64_t tag,
                   std::string_view text);
bool decodeRefusal(const uint8_t *data, size_t size, Refusal &refusal);

struct MemberRecord {
  uint64_t id;
  uint32_t ip;
  uint16_t port;
};
inline std::vector<uint64_t> idsOf(const std::vector<MemberRecord> &members) {
  std::vector<uint64_t> ids;
  ids.reserve(members.size());
  for (const MemberRecord &m : members) ids.push_back(m.id);
  return ids;
}
// WELCOME, MEMBERS and INSTALL payloads: the sequencer's position in the
// group's order, the receiver's index and the member list, then the
// stream entry that follows the list and the group's id. A member counts
// every BATCH, MEMBERS and INSTALL frame of the sequencer's stream as one
// entry; survivors of a lost sequencer compare these counts.
void encodeMembers(std::vector<uint8_t> &out, uint32_t yourIndex,
                   const std::vector<MemberRecord> &members, uint64_t position,
                   uint64_t nextEntry = 0, uint64_t groupId = 0);
bool decodeMembers(const uint8_t *data, size_t size, uint32_t &yourIndex,
                   std::vector<MemberRecord> &members, uint64_t &position,
                   std::string &error, uint64_t *nextEntry = nullptr,
                   uint64_t *groupId = nullptr);

// MEMBER_CHANGE payload: a count and the changes, applied in turn to the
// list (a computer that joined is appended; one that left is taken out),
// then the order position where they take effect, the size of the list
// after them and its digest (memberDigest), so a receiver whose list
// differs from the sequencer's finds out at once.
enum MemberChangeKind : uint8_t { MEMBER_JOINED = 1, MEMBER_LEFT = 2 };
struct MemberChange {
  uint8_t kind = MEMBER_JOINED;
  MemberRecord record{0, 0, 0};  // MEMBER_LEFT: only the id counts
};
struct MemberChanges {
  std::vector<MemberChange> changes;
  uint64_t position = 0;
  uint32_t size = 0;
  uint64_t digest = 0;
};
// A digest of a member list: its ids in their order. (Not the addresses:
// a computer that starts listening after it joined has its own record
// changed, and only its own.)
uint64_t memberDigest(const std::vector<MemberRecord> &members);
void encodeMemberChanges(std::vector<uint8_t> &out, const MemberChanges &changes);
bool decodeMemberChanges(const uint8_t *data, size_t size, MemberChanges &changes,
                         std::string &error);
// Applies changes to members; false (members unchanged, error says why) when
// they do not fit it: a join of a computer already there, a leave of one
// that is not, a size or digest that differs after them.
bool applyMemberChanges(std::vector<MemberRecord> &members,
                        const MemberChanges &changes, std::string &error);

// WATCH payload: the group's application tag, whether it admits members,
// the ids of the members it had where its closing callback closed admission
// (none: not closed so), the callback name that closes admission (empty: none),
// then a member list (encodeMembers, index 0) at the snapshot's position.
struct Watch {
  uint64_t applicationTag = 0;
  bool admissionClosed = false;
  std::vector<uint64_t> closedGroupIds;
  std::string closingCallback;
  std::vector<MemberRecord> members;
  uint64_t position = 0;
  uint64_t groupId = 0;
};
void encodeWatch(std::vector<uint8_t> &out, const Watch &watch);
bool decodeWatch(const uint8_t *data, size_t size, Watch &watch, std::string &error);

// SNAPSHOT payload: the position in the group's order the values belong
// to, whether it is the last part, and a transaction body (no callback)
// that writes them.
constexpr size_t kSnapshotHeaderSize = 9;
// Parts of a snapshot are cut at about this size.
constexpr size_t kSnapshotPartTarget = 256u << 10;

// RECOVER payload.
struct Recover {
  uint64_t groupId = 0;
  uint64_t lostId = 0;      // the sequencer the sender lost
  uint64_t id = 0;          // the sender
  uint64_t entries = 0;     // stream entries it has received
  uint64_t keptFrom = 0;    // the oldest entry it still keeps
  uint16_t listenPort = 0;
};
void encodeRecover(std::vector<uint8_t> &out, const Recover &recover);
bool decodeRecover(const uint8_t *data, size_t size, Recover &recover);

// Where a field is: a registered container, child indices, a field name.
struct AddressView {
  uint32_t container;
  uint32_t pathLength;
  uint32_t path[kMaxPathLength];
  std::string_view fieldName;
  std::string_view bytes;  // the encoded address, usable as a key
};

// One write of a transaction, pointing into the frame it came from.
struct WriteView : AddressView {
  uint8_t valueType;
  const uint8_t *value;  // VALUE_VEC3F: 12 bytes
  uint32_t start, count; // VALUE_MFSTRING
  size_t valueSize;      // bytes of the strings or of the text
};

// A recorded read: the field and the position in the group's order of the
// last transaction the reading computer had applied.
struct ReadView : AddressView {
  uint64_t position;
};

// Transaction body: callback name, write count, writes and, when reads were
// recorded for checking, a read count and the reads. An empty body stands
// for a transaction the sequencer aborted. Validates the whole structure;
// on success writes (and reads, when given) hold every entry.
bool decodeTransaction(const uint8_t *data, size_t size,
                       std::string_view &callback,
                       std::vector<WriteView> &writes, std::string &error,
                       std::vector<ReadView> *reads = nullptr);
// Reads one address (as transactions encode it) from r.
bool decodeAddress(WireReader &r, AddressView &a, std::string &error);
// Reads the next string of an MFString value.
bool nextString(WireReader &reader, std::string_view &s);

// A sequence of count transactions, each preceded by its length in bytes
// (the body of SUBMIT after its header, and of each run of a BATCH). Calls
// visit(const uint8_t *tx, size_t size) for each; false when the framing
// is broken or visit returns false. The reader is left after the last one.
template <typename F>
bool forEachTransaction(WireReader &reader, uint64_t count, F &&visit) {
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t size;
    const uint8_t *tx;
    if (!reader.varint(size) || size > reader.remaining() ||
        !reader.bytes(size_t(size), tx))
      return false;
    if (!visit(tx, size_t(size))) return false;
  }
  return true;
}

// Header of a BATCH run.
struct RunHeader {
  uint64_t origin;
  uint64_t firstSequence;  // the origin's number for the run's first
  uint32_t count;
};
constexpr size_t kRunHeaderSize = 20;
bool readRunHeader(WireReader &r, RunHeader &run);
// Header of a SUBMIT payload.
bool readSubmitHeader(WireReader &r, uint64_t &firstSequence, uint64_t &count);

// Fully validates a frame payload of the given type (used on everything a
// peer sends before it is acted on, and by the fuzzer).
bool validatePayload(uint8_t type, const uint8_t *data, size_t size,
                     std::string &error);

}  // namespace vnet
