// The group's shared state and the events that change it; what it holds and
// why it has one writer is in GroupState.h.
#include "group/GroupState.h"

#include <random>

namespace vnet {

uint64_t newGroupId() {
  std::random_device device;
  // Each draw gives 32 bits. The first is widened before the shift, since shifting a 32-bit value
  // by 32 is undefined.
  return (uint64_t(device()) << 32) ^ uint64_t(device());
}

GroupState::GroupState(uint64_t myId) : myId_(myId), groupId_(newGroupId()) {
  // The listen address is still 0:0 here, so the first record carries zeros until listening()
  // fills it in.
  onlyThisComputer();
}

void GroupState::onlyThisComputer() {
  members_.assign(1, MemberRecord{myId_, listenIP_, listenPort_});
  // One null link keeps links_ the same length as the one-entry list.
  links_.assign(1, nullptr);
  thisIndex_ = 0;
}

bool GroupState::isMember(uint64_t id) const {
  for (const MemberRecord &m : members_)
    if (m.id == id) return true;
  return false;
}

uint64_t GroupState::orderedUpTo(uint64_t origin) const {
  // find() rather than operator[], so that asking about an unknown origin adds no entry.
  auto it = orderedUpTo_.find(origin);
  return it == orderedUpTo_.end() ? 0 : it->second;
}

Delivery GroupState::listRecord(bool joined) const {
  Delivery d;
  d.kind = Delivery::MEMBERS;
  d.records = members_;
  d.index = thisIndex_;
  d.position = orderPosition_;
  d.joined = joined;
  return d;
}

void GroupState::listening(uint32_t ip, uint16_t port) {
  listenIP_ = ip;
  listenPort_ = port;
  // The address is kept twice: in the fields for lists built later, and in the current list's own
  // record.
  members_[thisIndex_].ip = ip;
  members_[thisIndex_].port = port;
}

void GroupState::left() {
  leaving_ = false;
  active_ = false;
}

void GroupState::admit(const MemberRecord &record, const ConnectionPtr &link) {
  members_.push_back(record);
  links_.push_back(link);
  pending_.push_back({MEMBER_JOINED, record});
}

bool GroupState::remove(uint64_t id) {
  // [0] is the sequencer, this computer.
  for (size_t i = 1; i < members_.size(); ++i) {
    if (members_[i].id != id) continue;
    members_.erase(members_.begin() + long(i));
    links_.erase(links_.begin() + long(i));
    // The record is already erased, so the change carries only the id, with a zero address.
    pending_.push_back({MEMBER_LEFT, MemberRecord{id, 0, 0}});
    return true;
  }
  return false;
}

std::optional<MemberChanges> GroupState::takeChanges() {
  if (pending_.empty()) return std::nullopt;
  MemberChanges changes;
  // Swapping with the empty vector hands the changes over and leaves pending_ empty, so none goes
  // out twice.
  changes.changes.swap(pending_);
  changes.position = orderPosition_;
  // Size and digest describe the list with these changes already made.
  changes.size = uint32_t(members_.size());
  changes.digest = memberDigest(members_);
  return changes;
}

Delivery GroupState::takeList(const std::vector<MemberRecord> &records, uint32_t index,
                              uint64_t position) {
  members_ = records;
  thisIndex_ = index;
  Delivery d = listRecord(false);
  // Replaces the current order position that listRecord() filled in; orderPosition_ itself does
  // not move.
  d.position = position;
  return d;
}

bool GroupState::applyChanges(const MemberChanges &changes, bool live, bool watching,
                              std::string &error) {
  if (!applyMemberChanges(members_, changes, error)) return false;
  if (watching) return true;
  for (size_t i = 0; i < members_.size(); ++i)
    if (members_[i].id == myId_) {
      // Removals shift the places: at index 3, this computer moves to 2 when the member at 1 goes.
      thisIndex_ = uint32_t(i);
      return true;
    }
  // Replayed by a successor, a change may take out this computer: the
  // successor's INSTALL that follows names it again. Live, the list is
  // the sequencer's, and this computer's connection to it is closed.
  if (live) {
    error = "member change takes out this computer";
    return false;
  }
  // thisIndex_ keeps its old value here and names this computer again only once takeList() sets
  // it.
  return true;
}

Delivery GroupState::watchedList(std::vector<MemberRecord> records, uint64_t position,
                                 bool snapshotList) {
  // The copy has to come before records is moved into the delivery below.
  if (!snapshotList) members_ = records;
  Delivery d;
  d.kind = Delivery::MEMBERS;
  d.records = std::move(records);
  d.position = position;
  d.snapshotList = snapshotList;
  return d;
}

Delivery GroupState::joined(const std::vector<MemberRecord> &records, uint32_t index,
                            uint64_t position, uint64_t nextEntry, uint64_t group,
                            uint32_t ip, uint16_t port) {
  sequencerIP_ = ip;
  sequencerPort_ = port;
  orderPosition_ = position;
  // Nothing submitted earlier is awaited from the new group's order.
  lastReturned_ = lastSubmitted_;
  groupId_ = group;
  streamEntries_ = nextEntry;
  orderedUpTo_.clear();
  members_ = records;
  thisIndex_ = index;
  // Only a sequencer keeps links beside the list, so here links_ does not match members_ in
  // length.
  links_.assign(1, nullptr);
  active_ = true;
  return listRecord(true);
}

Delivery GroupState::watched(const Watch &watch, uint32_t ip, uint16_t port, bool first) {
  sequencerIP_ = ip;
  sequencerPort_ = port;
  orderPosition_ = watch.position;
  groupId_ = watch.groupId;
  orderedUpTo_.clear();
  members_ = watch.members;
  thisIndex_ = 0;
  links_.assign(1, nullptr);
  // A name set on this computer wins over the one in the watch answer.
  if (closingCallback_.empty()) closingCallback_ = watch.closingCallback;
  admissionClosed_ = watch.admissionClosed;
  closedGroupIds_ = watch.closedGroupIds;
  active_ = true;
  Delivery d;
  d.kind = Delivery::MEMBERS;
  d.records = members_;
  d.position = orderPosition_;
  d.joined = first;
  d.snapshotFollows = true;
  return d;
}

Delivery GroupState::installAsSequencer(std::vector<MemberRecord> list,
                                        std::vector<ConnectionPtr> links) {
  // The caller passes both vectors in the same order and length, this computer first, as remove()
  // erases from both by one index.
  members_ = std::move(list);
  links_ = std::move(links);
  thisIndex_ = 0;
  sequencerIP_ = listenIP_;
  sequencerPort_ = listenPort_;
  return listRecord(false);
}

Delivery GroupState::continueAlone() {
  onlyThisComputer();
  groupId_ = newGroupId();
  // The new list counts as an entry here, while orderPosition_ runs on unchanged.
  ++streamEntries_;
  return listRecord(false);
}

void GroupState::alone() {
  pending_.clear();  // a sequencer that leaves has sent them
  onlyThisComputer();
  lastReturned_ = lastSubmitted_;
}

void GroupState::ordered(uint64_t origin, uint64_t last) {
  // A new origin starts at 0. With 7 stored, a last of 5 changes nothing and 9 raises it to 9.
  uint64_t &upTo = orderedUpTo_[origin];
  if (last > upTo) upTo = last;
}

void GroupState::receivedFrom(uint64_t origin, uint64_t last) {
  ordered(origin, last);
  // Member::dropReturned() releases frames by this value: at 9, a frame ending at 9 goes and one
  // ending at 12 stays.
  if (origin == myId_) lastReturned_ = last;
}

void GroupState::orderedOwn(uint64_t last) {
  orderedUpTo_[myId_] = last;
  lastSubmitted_ = lastReturned_ = last;
}

void GroupState::closeAdmission() {
  // A later call would replace the ids with those of a later list, so only the first counts.
  if (admissionClosed_) return;
  admissionClosed_ = true;
  closedGroupIds_ = idsOf(members_);
}

}  // namespace vnet
