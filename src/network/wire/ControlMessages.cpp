// Encoding and checking the control messages (ControlMessages.h).
#include "wire/ControlMessages.h"

namespace vnet {

// Turns the control messages into payload bytes and back. Each encoder appends its fields to out
// in a fixed order and its decoder reads them in the same order, so the two must change together.
// The encoders check nothing; the decoders refuse short input, values out of range and, apart from
// decodeHelloVersion, trailing bytes. A decoder that fails may already have filled part of its
// result, which is valid only after true. applyMemberChanges brings a held member list forward and
// checks the outcome with memberDigest.
void encodeHello(std::vector<uint8_t> &out, const Hello &hello) {
  WireWriter w(out);
  w.u32(hello.magic);
  w.u16(hello.version);
  w.u64(hello.id);
  w.u16(hello.listenPort);
  w.u64(hello.applicationTag);
  w.u8(hello.flags);
}

// A flag bit other than HELLO_OBSERVER fails the whole hello, so a new flag must be known here
// before a peer sends it.
bool decodeHello(const uint8_t *data, size_t size, Hello &hello) {
  WireReader r(data, size);
  return r.u32(hello.magic) && r.u16(hello.version) && r.u64(hello.id) &&
         r.u16(hello.listenPort) && r.u64(hello.applicationTag) && r.u8(hello.flags) &&
         (hello.flags & ~HELLO_OBSERVER) == 0 && r.atEnd();
}

// Reads just the two leading fields and ignores what follows, so the version can be told even from
// a hello whose later layout differs. This holds only while magic and version stay first.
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

// Hashes the ids alone, in list order and low byte first, so the result does not depend on the
// machine's byte order. The order of members counts; a changed ip or port does not show. Both
// sides of a member change must compute it alike.
uint64_t memberDigest(const std::vector<MemberRecord> &members) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h = (h ^ uint8_t(v >> (8 * i))) * 1099511628211ull;
  };
  for (const MemberRecord &m : members) mix(m.id, 8);
  return h;
}

// A departure takes 9 bytes, kind and id; a join adds ip and port and takes 15. The size and
// digest at the end describe the list as it stands after all the changes.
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
  // The count is bounded by the bytes that arrived before anything is allocated: with 30 bytes
  // left, at most 3 changes get this far.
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
  // The changes are tried on a copy, so a failure at any step leaves the caller's list as it was.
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
      // Joiners go to the end, in the order of the changes; the digest depends on this order.
      after.push_back(c.record);
    } else {
      // The first entry cannot be removed by a change, so the list never becomes empty here.
      if (at == after.end() || at == after.begin()) {
        error = "member change removes a computer the list lacks";
        return false;
      }
      after.erase(at);
    }
  }
  // From the ids 1, 2, 3, the changes "2 left, 4 joined" give 1, 3, 4: the size must be 3 and the
  // digest that of these ids in this order. A receiver whose list had drifted in its ids fails
  // here instead of carrying on.
  if (after.size() != changes.size || memberDigest(after) != changes.digest) {
    error = "member change leaves a list that differs from the sequencer's";
    return false;
  }
  members.swap(after);
  return true;
}

// The member list goes last because decodeWatch hands all remaining bytes to decodeMembers. Its
// index and next entry have no use in a watch answer and are written as 0. An empty member list,
// more than kMaxGroupSize closed ids or a callback name over 255 bytes would be refused on
// decoding.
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
  // Also checks that nothing trails the whole answer. The index is read and dropped, and the null
  // pointer skips the next entry.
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

// The last condition compares two fields with each other: keptFrom may equal entries but not
// exceed it, so entries - keptFrom cannot wrap below zero.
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
  // The index must point into the list: with 3 members, 0 to 2 pass. This also bounds the loop
  // below and its search for duplicates, which compares each member with all before it.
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
  // Both values must be present in the payload even when the caller passes null for them.
  if (nextEntry) *nextEntry = entry;
  if (groupId) *groupId = group;
  if (!r.atEnd()) {
    error = "trailing bytes after member list";
    return false;
  }
  return true;
}

}  // namespace vnet
