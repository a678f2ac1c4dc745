// The control messages the group's computers exchange: the hello and its
// answers (refusal, the member list of a welcome), member lists and their
// changes, WATCH for an observer and RECOVER after a lost sequencer. Each
// has an encoder and a decoder that checks the whole payload; the frames
// that carry them are Wire.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/Wire.h"

namespace vnet {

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

}  // namespace vnet
