// Frames, and the gate every payload from a peer passes (Wire.h).
#include "wire/Wire.h"

#include <mutex>

namespace vnet {

namespace {
// With kMaxSpareBuffer at 512 KiB, the pool holds at most 16 x 512 KiB = 8 MiB.
constexpr size_t kMaxSpareBuffers = 16;
// lock guards buffers. Each vector in it is empty, with a capacity from kMinSpareBuffer to
// kMaxSpareBuffer.
struct SparePool {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> buffers;
};
SparePool &sparePool() {
  // Never destroyed: buffers are given back by threads that may still run
  // while the process exits.
  static SparePool *pool = new SparePool;
  return *pool;
}
}  // namespace

// Swapping hands over the memory without an allocation under the lock. The buffer given back last
// goes out first.
std::vector<uint8_t> takeSpareBuffer() {
  std::vector<uint8_t> v;
  SparePool &pool = sparePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  if (!pool.buffers.empty()) {
    v.swap(pool.buffers.back());
    pool.buffers.pop_back();
  }
  return v;
}

// v is emptied before any test, so it is empty on every path. Memory that is not kept is freed
// with mine, which is declared before the guard and so outlives the lock.
void giveSpareBuffer(std::vector<uint8_t> &v) {
  std::vector<uint8_t> mine;
  mine.swap(v);
  if (mine.capacity() < kMinSpareBuffer || mine.capacity() > kMaxSpareBuffer) return;
  mine.clear();
  SparePool &pool = sparePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  if (pool.buffers.size() < kMaxSpareBuffers) pool.buffers.push_back(std::move(mine));
}

// Returns an offset, not a pointer, because out may move as the payload is appended. The length
// bytes stay zero until finishFrame().
size_t beginFrame(std::vector<uint8_t> &out, FrameType type) {
  size_t start = out.size();
  out.resize(start + kFrameHeaderSize);
  out[start + 4] = type;
  return start;
}

// The length is all that follows the header, so finish a frame before starting the next in the
// same vector. A frame begun at 10 with out.size() now 315 has 300 bytes of payload, written 2c 01
// 00 00.
void finishFrame(std::vector<uint8_t> &out, size_t frameStart) {
  uint32_t length = uint32_t(out.size() - frameStart - kFrameHeaderSize);
  for (int i = 0; i < 4; ++i) out[frameStart + i] = uint8_t(length >> (8 * i));
}

// Needs kFrameHeaderSize readable bytes. Setting failure is what makes failed() true, and feed()
// then refuses all further data.
bool FrameDecoder::checkHeader(const uint8_t *header, uint32_t &length) {
  length = uint32_t(header[0]) | uint32_t(header[1]) << 8 |
           uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
  if (length > limit) {
    failure = "frame of " + std::to_string(length) +
              " bytes exceeds the limit of " + std::to_string(limit);
    return false;
  }
  // Types run from 1 to FRAME_TYPE_LAST without a gap; the two numbered above it are admitted by
  // name, so another such type must be added here too.
  if (header[4] == 0 || (header[4] > FRAME_TYPE_LAST && header[4] != FRAME_MEMBER_CHANGE &&
                         header[4] != FRAME_OBSERVER_SUBMIT)) {
    failure = "unknown frame type " + std::to_string(header[4]);
    return false;
  }
  return true;
}

// Checks form alone: what is decoded is thrown away, and whether the frame fits the group's state
// is left to the receiver. Pass error in empty, since some cases fill it only when it still is.
bool validatePayload(uint8_t type, const uint8_t *data, size_t size,
                     std::string &error) {
  WireReader r(data, size);
  switch (type) {
  case FRAME_HELLO: {
    // A hello of another version is read only as far as its version, so
    // the answer can say what does not match.
    uint32_t magic;
    uint16_t version;
    Hello h;
    // True therefore does not mean the hello matches: the receiver still has to compare magic and
    // version.
    if (!decodeHelloVersion(data, size, magic, version) ||
        (magic == kMagic && version == kProtocolVersion &&
         !decodeHello(data, size, h))) {
      error = "malformed hello";
      return false;
    }
    return true;
  }
  case FRAME_WELCOME:
  case FRAME_MEMBERS:
  case FRAME_INSTALL: {
    uint32_t index;
    uint64_t position;
    std::vector<MemberRecord> members;
    return decodeMembers(data, size, index, members, position, error);
  }
  case FRAME_MEMBER_CHANGE: {
    MemberChanges changes;
    return decodeMemberChanges(data, size, changes, error);
  }
  case FRAME_WATCH: {
    Watch watch;
    return decodeWatch(data, size, watch, error);
  }
  case FRAME_SNAPSHOT: {
    uint64_t position;
    uint8_t last;
    // These nine bytes are kSnapshotHeaderSize; the rest must be a full transaction body, so an
    // empty one fails.
    if (!r.u64(position) || !r.u8(last) || last > 1) {
      error = "malformed snapshot header";
      return false;
    }
    std::string_view callback;
    std::vector<WriteView> writes;
    if (!decodeTransaction(r.position(), r.remaining(), callback, writes, error))
      return false;
    if (!callback.empty()) {
      error = "snapshot part names a callback";
      return false;
    }
    return true;
  }
  case FRAME_REDIRECT: {
    uint32_t ip;
    uint16_t port;
    if (!r.u32(ip) || !r.u16(port) || !r.atEnd() || port == 0) {
      error = "malformed redirect";
      return false;
    }
    return true;
  }
  case FRAME_REFUSE: {
    Refusal refusal;
    if (!decodeRefusal(data, size, refusal)) {
      error = "malformed refusal";
      return false;
    }
    return true;
  }
  case FRAME_OBSERVER_SUBMIT: {
    uint64_t origin;
    if (!r.u64(origin)) {
      error = "malformed observer's submission";
      return false;
    }
    // Past the eight bytes of the origin the payload is a plain SUBMIT. The type passed is fixed,
    // so the call nests only once.
    return validatePayload(FRAME_SUBMIT, r.position(), r.remaining(), error);
  }
  case FRAME_SUBMIT: {
    uint64_t first, count;
    // Every transaction takes at least its length byte, which bounds the count before the loop.
    if (!readSubmitHeader(r, first, count) || count > r.remaining()) {
      error = "bad transaction count";
      return false;
    }
    // An empty transaction stands for an aborted one, which a submission may not contain.
    if (!validateTransactions(r, count, false, error)) {
      if (error.empty()) error = "broken transaction framing";
      return false;
    }
    if (!r.atEnd()) {
      error = "trailing bytes after transactions";
      return false;
    }
    return true;
  }
  // Runs follow each other without a count, up to the end of the payload, so an empty batch
  // passes. Each round consumes at least the 20 bytes of a run header, so the loop ends.
  case FRAME_BATCH:
    while (!r.atEnd()) {
      RunHeader run;
      if (!readRunHeader(r, run) || run.count > r.remaining()) {
        error = "bad batch run";
        return false;
      }
      // Aborted transactions are allowed here; each still counts as one of the run.
      if (!validateTransactions(r, run.count, true, error)) {
        if (error.empty()) error = "broken transaction framing";
        return false;
      }
    }
    return true;
  case FRAME_ACK:
  case FRAME_STABLE:
  case FRAME_FETCH: {
    uint64_t entry;
    // Exactly eight bytes: a longer payload is refused like a shorter one.
    if (!r.u64(entry) || !r.atEnd()) {
      error = "malformed stream entry number";
      return false;
    }
    return true;
  }
  case FRAME_RECOVER: {
    Recover recover;
    if (!decodeRecover(data, size, recover)) {
      error = "malformed recovery request";
      return false;
    }
    return true;
  }
  case FRAME_HEARTBEAT:
  case FRAME_LEAVE:
  case FRAME_CLOSING:
    if (size != 0) {
      error = "unexpected payload";
      return false;
    }
    return true;
  // FrameDecoder refuses such types already; this covers a caller that passes a type from
  // elsewhere.
  default:
    error = "unknown frame type " + std::to_string(type);
    return false;
  }
}

}  // namespace vnet
