// Encoding and validation of the layer's frames.
#include "wire/Wire.h"

#include <mutex>

#include "wire/PeerInput.h"

namespace vnet {

namespace {
constexpr size_t kMaxSpareBuffers = 16;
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

void giveSpareBuffer(std::vector<uint8_t> &v) {
  std::vector<uint8_t> mine;
  mine.swap(v);
  if (mine.capacity() < kMinSpareBuffer || mine.capacity() > kMaxSpareBuffer) return;
  mine.clear();
  SparePool &pool = sparePool();
  std::lock_guard<std::mutex> guard(pool.lock);
  if (pool.buffers.size() < kMaxSpareBuffers) pool.buffers.push_back(std::move(mine));
}

size_t beginFrame(std::vector<uint8_t> &out, FrameType type) {
  size_t start = out.size();
  out.resize(start + kFrameHeaderSize);
  out[start + 4] = type;
  return start;
}

void finishFrame(std::vector<uint8_t> &out, size_t frameStart) {
  uint32_t length = uint32_t(out.size() - frameStart - kFrameHeaderSize);
  for (int i = 0; i < 4; ++i) out[frameStart + i] = uint8_t(length >> (8 * i));
}

bool FrameDecoder::checkHeader(const uint8_t *header, uint32_t &length) {
  length = uint32_t(header[0]) | uint32_t(header[1]) << 8 |
           uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
  if (length > limit) {
    failure = "frame of " + std::to_string(length) +
              " bytes exceeds the limit of " + std::to_string(limit);
    return false;
  }
  if (header[4] == 0 || (header[4] > FRAME_TYPE_LAST && header[4] != FRAME_MEMBER_CHANGE &&
                         header[4] != FRAME_OBSERVER_SUBMIT)) {
    failure = "unknown frame type " + std::to_string(header[4]);
    return false;
  }
  return true;
}

void encodeHello(std::vector<uint8_t> &out, const Hello &hello) {
  WireWriter w(out);
  w.u32(hello.magic);
  w.u16(hello.version);
  w.u64(hello.id);
  w.u16(hello.listenPort);
  w.u64(hello.applicationTag);
  w.u8(hello.flags);
}

bool decodeHello(const uint8_t *data, size_t size, Hello &hello) {
  WireReader r(data, size);
  return r.u32(hello.magic) && r.u16(hello.version) && r.u64(hello.id) &&
         r.u16(hello.listenPort) && r.u64(hello.applicationTag) && r.u8(hello.flags) &&
         (hello.flags & ~HELLO_OBSERVER) == 0 && r.atEnd();
}

bool decodeHelloVersion(const uint8_t *data, size_t size, uint32_t &magic,
                        uint16_t &version) {
  WireReader r(data, size);
  return r.u32(magic) && r.u16(version);
}

void encodeRefusal(std::vector<uint8_t> &out, uint8_t reason, uint64_t tag,
                   std::string_view text) {
  WireWriter w(out);
  w.u8(reason);
  w.u64(tag);
  w.string(text);
}

bool decodeRefusal(const uint8_t *data, size_t size, Refusal &refusal) {
  WireReader r(data, size);
  return r.u8(refusal.reason) &&
         (refusal.reason <= REFUSE_FULL || refusal.reason == REFUSE_LIMIT) &&
         r.u64(refusal.applicationTag) && r.string(refusal.text) && r.atEnd();
}

bool readRunHeader(WireReader &r, RunHeader &run) {
  return r.u64(run.origin) && r.u64(run.firstSequence) && r.u32(run.count);
}

bool readSubmitHeader(WireReader &r, uint64_t &firstSequence, uint64_t &count) {
  return r.varint(firstSequence) && r.varint(count);
}

void encodeMembers(std::vector<uint8_t> &out, uint32_t yourIndex,
                   const std::vector<MemberRecord> &members, uint64_t position,
                   uint64_t nextEntry, uint64_t groupId) {
  WireWriter w(out);
  w.u64(position);
  w.u32(yourIndex);
  w.varint(members.size());
  for (const MemberRecord &m : members) {
    w.u64(m.id);
    w.u32(m.ip);
    w.u16(m.port);
  }
  w.u64(nextEntry);
  w.u64(groupId);
}

uint64_t memberDigest(const std::vector<MemberRecord> &members) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h = (h ^ uint8_t(v >> (8 * i))) * 1099511628211ull;
  };
  for (const MemberRecord &m : members) mix(m.id, 8);
  return h;
}

void encodeMemberChanges(std::vector<uint8_t> &out, const MemberChanges &changes) {
  WireWriter w(out);
  w.varint(changes.changes.size());
  for (const MemberChange &c : changes.changes) {
    w.u8(c.kind);
    w.u64(c.record.id);
    if (c.kind == MEMBER_JOINED) {
      w.u32(c.record.ip);
      w.u16(c.record.port);
    }
  }
  w.u64(changes.position);
  w.varint(changes.size);
  w.u64(changes.digest);
}

bool decodeMemberChanges(const uint8_t *data, size_t size, MemberChanges &changes,
                         std::string &error) {
  WireReader r(data, size);
  uint64_t n;
  // Each change takes at least 9 bytes: a count beyond that is a lie.
  if (!r.varint(n) || n == 0 || n > r.remaining() / 9) {
    error = "malformed member change";
    return false;
  }
  changes.changes.assign(size_t(n), MemberChange{});
  for (MemberChange &c : changes.changes) {
    if (!r.u8(c.kind) || (c.kind != MEMBER_JOINED && c.kind != MEMBER_LEFT) ||
        !r.u64(c.record.id) ||
        (c.kind == MEMBER_JOINED && (!r.u32(c.record.ip) || !r.u16(c.record.port)))) {
      error = "malformed member change";
      return false;
    }
  }
  uint64_t listSize;
  if (!r.u64(changes.position) || !r.varint(listSize) || listSize == 0 ||
      listSize > kMaxGroupSize || !r.u64(changes.digest) || !r.atEnd()) {
    error = "malformed member change";
    return false;
  }
  changes.size = uint32_t(listSize);
  return true;
}

bool applyMemberChanges(std::vector<MemberRecord> &members,
                        const MemberChanges &changes, std::string &error) {
  std::vector<MemberRecord> after = members;
  for (const MemberChange &c : changes.changes) {
    auto at = std::find_if(after.begin(), after.end(), [&](const MemberRecord &m) {
      return m.id == c.record.id;
    });
    if (c.kind == MEMBER_JOINED) {
      if (at != after.end() || after.size() >= kMaxGroupSize) {
        error = "member change adds a computer the list has";
        return false;
      }
      after.push_back(c.record);
    } else {
      if (at == after.end() || at == after.begin()) {
        error = "member change removes a computer the list lacks";
        return false;
      }
      after.erase(at);
    }
  }
  if (after.size() != changes.size || memberDigest(after) != changes.digest) {
    error = "member change leaves a list that differs from the sequencer's";
    return false;
  }
  members.swap(after);
  return true;
}

void encodeWatch(std::vector<uint8_t> &out, const Watch &watch) {
  WireWriter w(out);
  w.u64(watch.applicationTag);
  w.u8(watch.admissionClosed ? 1 : 0);
  w.u32(uint32_t(watch.closedGroupIds.size()));
  for (uint64_t id : watch.closedGroupIds) w.u64(id);
  w.string(watch.closingCallback);
  encodeMembers(out, 0, watch.members, watch.position, 0, watch.groupId);
}

bool decodeWatch(const uint8_t *data, size_t size, Watch &watch, std::string &error) {
  WireReader r(data, size);
  uint8_t closed;
  uint32_t closedCount;
  std::string_view callback;
  if (!r.u64(watch.applicationTag) || !r.u8(closed) || closed > 1 ||
      !r.u32(closedCount) || closedCount > kMaxGroupSize) {
    error = "malformed watch answer";
    return false;
  }
  watch.closedGroupIds.resize(closedCount);
  for (uint64_t &id : watch.closedGroupIds)
    if (!r.u64(id)) {
      error = "malformed watch answer";
      return false;
    }
  if (!r.string(callback) || callback.size() > 255) {
    error = "malformed watch answer";
    return false;
  }
  watch.admissionClosed = closed != 0;
  watch.closingCallback = std::string(callback);
  uint32_t index;
  return decodeMembers(r.position(), r.remaining(), index, watch.members,
                       watch.position, error, nullptr, &watch.groupId);
}

void encodeRecover(std::vector<uint8_t> &out, const Recover &recover) {
  WireWriter w(out);
  w.u64(recover.groupId);
  w.u64(recover.lostId);
  w.u64(recover.id);
  w.u64(recover.entries);
  w.u64(recover.keptFrom);
  w.u16(recover.listenPort);
}

bool decodeRecover(const uint8_t *data, size_t size, Recover &recover) {
  WireReader r(data, size);
  return r.u64(recover.groupId) && r.u64(recover.lostId) && r.u64(recover.id) &&
         r.u64(recover.entries) && r.u64(recover.keptFrom) &&
         r.u16(recover.listenPort) && r.atEnd() &&
         recover.keptFrom <= recover.entries;
}

bool decodeMembers(const uint8_t *data, size_t size, uint32_t &yourIndex,
                   std::vector<MemberRecord> &members, uint64_t &position,
                   std::string &error, uint64_t *nextEntry, uint64_t *groupId) {
  WireReader r(data, size);
  uint64_t n;
  if (!r.u64(position) || !r.u32(yourIndex) || !r.varint(n)) {
    error = "truncated member list";
    return false;
  }
  if (n == 0 || n > kMaxGroupSize || yourIndex >= n) {
    error = "member list of " + std::to_string(n) + " with index " +
            std::to_string(yourIndex);
    return false;
  }
  members.clear();
  for (uint64_t i = 0; i < n; ++i) {
    MemberRecord m;
    if (!r.u64(m.id) || !r.u32(m.ip) || !r.u16(m.port)) {
      error = "truncated member list";
      return false;
    }
    for (const MemberRecord &other : members)
      if (other.id == m.id) {
        error = "member list names a computer twice";
        return false;
      }
    members.push_back(m);
  }
  uint64_t entry = 0, group = 0;
  if (!r.u64(entry) || !r.u64(group)) {
    error = "truncated member list";
    return false;
  }
  if (nextEntry) *nextEntry = entry;
  if (groupId) *groupId = group;
  if (!r.atEnd()) {
    error = "trailing bytes after member list";
    return false;
  }
  return true;
}

bool nextString(WireReader &reader, std::string_view &s) {
  return reader.string(s);
}

bool decodeAddress(WireReader &r, AddressView &a, std::string &error) {
  const uint8_t *begin = r.position();
  uint8_t pathLength;
  if (!r.varint32(a.container) || !r.u8(pathLength)) {
    error = "truncated address";
    return false;
  }
  if (pathLength > kMaxPathLength) {
    error = "path of " + std::to_string(pathLength) + " steps";
    return false;
  }
  a.pathLength = pathLength;
  for (uint32_t k = 0; k < a.pathLength; ++k)
    if (!r.varint32(a.path[k]) || a.path[k] > 0x7fffffffu) {
      error = "bad path step";
      return false;
    }
  uint8_t nameLength;
  const uint8_t *name;
  if (!r.u8(nameLength) || nameLength == 0 || !r.bytes(nameLength, name)) {
    error = "bad field name";
    return false;
  }
  a.fieldName = std::string_view(reinterpret_cast<const char *>(name), nameLength);
  if (!isPlainName(a.fieldName)) {
    error = "field name that is not a plain name";
    return false;
  }
  a.bytes = std::string_view(reinterpret_cast<const char *>(begin),
                             size_t(r.position() - begin));
  return true;
}

namespace {

// One write of a transaction, into w (a slot of the caller's: a write view
// is a few hundred bytes, not copied around).
bool decodeWrite(WireReader &r, WriteView &w, std::string &error) {
  if (!decodeAddress(r, w, error)) return false;
  if (!r.u8(w.valueType)) {
    error = "truncated write";
    return false;
  }
  w.start = w.count = 0;
  w.valueSize = 0;
  switch (w.valueType) {
  case VALUE_VEC3F:
    if (!r.bytes(12, w.value)) {
      error = "truncated vector value";
      return false;
    }
    w.valueSize = 12;
    return true;
  case VALUE_MFSTRING: {
    if (!r.varint32(w.start) || !r.varint32(w.count) ||
        w.start > 0x7fffffffu || w.count > r.remaining()) {
      error = "bad string range";
      return false;
    }
    if (w.count > kMaxStringsPerWrite) {
      error = "string write of " + std::to_string(w.count) +
              " strings (at most " + std::to_string(kMaxStringsPerWrite) + ")";
      return false;
    }
    w.value = r.position();
    for (uint32_t k = 0; k < w.count; ++k) {
      std::string_view s;
      if (!r.string(s)) {
        error = "truncated string value";
        return false;
      }
    }
    w.valueSize = size_t(r.position() - w.value);
    if (w.valueSize > kMaxWriteTextBytes + 5 * size_t(w.count)) {
      error = "string write of " + std::to_string(w.valueSize) +
              " bytes (at most " + std::to_string(kMaxWriteTextBytes) + ")";
      return false;
    }
    return true;
  }
  case VALUE_TEXT: {
    std::string_view s;
    if (!r.string(s)) {
      error = "truncated text value";
      return false;
    }
    if (s.size() > kMaxWriteTextBytes) {
      error = "text write of " + std::to_string(s.size()) + " bytes (at most " +
              std::to_string(kMaxWriteTextBytes) + ")";
      return false;
    }
    w.value = reinterpret_cast<const uint8_t *>(s.data());
    w.valueSize = s.size();
    return true;
  }
  default:
    error = "unknown value type " + std::to_string(w.valueType);
    return false;
  }
}

// The whole transaction; writes and reads are kept when asked for.
bool decodeBody(const uint8_t *data, size_t size, std::string_view &callback,
                std::vector<WriteView> *writes, std::string &error,
                std::vector<ReadView> *reads) {
  WireReader r(data, size);
  if (writes) writes->clear();
  if (reads) reads->clear();
  uint64_t count;
  if (!r.string(callback) || !r.varint(count)) {
    error = "truncated transaction header";
    return false;
  }
  if (!callback.empty() && !isPlainName(callback)) {
    error = "commit callback name that is not a plain name";
    return false;
  }
  // Every write takes at least six bytes; a larger count is a lie.
  if (count > r.remaining() / 6) {
    error = "transaction announces " + std::to_string(count) + " writes";
    return false;
  }
  WriteView scratch;
  for (uint64_t i = 0; i < count; ++i) {
    WriteView *w = &scratch;
    if (writes) {
      writes->emplace_back();
      w = &writes->back();
    }
    if (!decodeWrite(r, *w, error)) return false;
  }
  if (r.atEnd()) return true;
  uint64_t readCount;
  if (!r.varint(readCount) || readCount == 0 || readCount > r.remaining() / 12) {
    error = "bad read count";
    return false;
  }
  ReadView read;
  for (uint64_t i = 0; i < readCount; ++i) {
    if (!decodeAddress(r, read, error)) return false;
    if (!r.u64(read.position)) {
      error = "truncated read";
      return false;
    }
    if (reads) reads->push_back(read);
  }
  if (!r.atEnd()) {
    error = "trailing bytes after transaction";
    return false;
  }
  return true;
}

}  // namespace

bool decodeTransaction(const uint8_t *data, size_t size,
                       std::string_view &callback,
                       std::vector<WriteView> &writes, std::string &error,
                       std::vector<ReadView> *reads) {
  return decodeBody(data, size, callback, &writes, error, reads);
}

namespace {

bool validateTransactions(WireReader &r, uint64_t count, bool abortedAllowed,
                          std::string &error) {
  std::string_view callback;
  return forEachTransaction(r, count, [&](const uint8_t *tx, size_t n) {
    if (n == 0 && abortedAllowed) return true;
    return decodeBody(tx, n, callback, nullptr, error, nullptr);
  });
}

}  // namespace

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
    return validatePayload(FRAME_SUBMIT, r.position(), r.remaining(), error);
  }
  case FRAME_SUBMIT: {
    uint64_t first, count;
    if (!readSubmitHeader(r, first, count) || count > r.remaining()) {
      error = "bad transaction count";
      return false;
    }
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
  case FRAME_BATCH:
    while (!r.atEnd()) {
      RunHeader run;
      if (!readRunHeader(r, run) || run.count > r.remaining()) {
        error = "bad batch run";
        return false;
      }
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
  default:
    error = "unknown frame type " + std::to_string(type);
    return false;
  }
}

}  // namespace vnet
