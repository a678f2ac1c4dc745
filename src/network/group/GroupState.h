// The group's shared state as this computer sees it, and its one writer.
//
// What every role reads and none may change on its own: the member list
// (with, on the sequencer, the connection of each member), this computer's
// index in it, the sequencer's address, the order position, the count of
// stream entries, how far each origin has come in the order, the group's
// id, this computer's own sequence numbers, and whether admission was
// closed by the order and where. Its fields are private; each method is
// named for the event that changes them (a join, a welcome, a change of the
// list, an install after a failover, a transaction ordered, an entry
// counted), keeps the invariants between them (the links run beside the
// list, the index names this computer, the sequencer's list changes wait
// here until they go out as one record), and returns the record the
// application's thread follows (Delivery::MEMBERS or MEMBER_CHANGE). A list
// is never changed without its record being made at the same place, so the
// group changes the application reports cannot drift from the list.
//
// It does no input or output: the roles send the records and frames. Only
// the network thread touches it, and the tests drive it without sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/Handover.h"
#include "wire/Wire.h"

namespace vnet {

class Connection;

class GroupState {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  // A group of one, this computer, under a fresh id.
  explicit GroupState(uint64_t myId);

  // --- what the roles read
  uint64_t myId() const { return myId_; }
  const std::vector<MemberRecord> &members() const { return members_; }
  // The sequencer: each member's connection, beside members() ([0], this
  // computer's own place, is null).
  const std::vector<ConnectionPtr> &memberLinks() const { return links_; }
  uint32_t thisIndex() const { return thisIndex_; }
  bool isMember(uint64_t id) const;
  uint32_t sequencerIP() const { return sequencerIP_; }
  uint16_t sequencerPort() const { return sequencerPort_; }
  uint32_t listenIP() const { return listenIP_; }
  uint16_t listenPort() const { return listenPort_; }
  // Transactions ordered (sequencer) or received (member) so far.
  uint64_t orderPosition() const { return orderPosition_; }
  // Stream entries sent (sequencer) or received (member) so far.
  uint64_t streamEntries() const { return streamEntries_; }
  // Highest sequence number of origin in the order so far (0: none).
  uint64_t orderedUpTo(uint64_t origin) const;
  uint64_t groupId() const { return groupId_; }
  // Own transactions: the last sequence number handed on, and the last one
  // seen coming back in the order.
  uint64_t lastSubmitted() const { return lastSubmitted_; }
  uint64_t lastReturned() const { return lastReturned_; }
  const std::string &closingCallback() const { return closingCallback_; }
  bool admissionClosed() const { return admissionClosed_; }
  const std::vector<uint64_t> &closedGroupIds() const { return closedGroupIds_; }
  // In a group (possibly alone) and not left.
  bool active() const { return active_; }
  // Leaving: what is still sent goes to every member, however far behind.
  bool leaving() const { return leaving_; }
  // The sequencer has list changes that have not gone out yet.
  bool changesPending() const { return !pending_.empty(); }
  // The MEMBERS record of the list as it stands.
  Delivery listRecord(bool joined) const;

  // --- this computer
  void listening(uint32_t ip, uint16_t port);
  void stoppedListening() { listenPort_ = 0; }
  void setClosingCallback(const std::string &name) { closingCallback_ = name; }
  void beginLeaving() { leaving_ = true; }
  // Left: out of every group until it joins or watches one again.
  void left();

  // --- the sequencer's list
  // A joiner admitted through link: it goes to the end of the list, and its
  // change waits for the next record.
  void admit(const MemberRecord &record, const ConnectionPtr &link);
  // A member gone (false: id is no member other than this computer).
  bool remove(uint64_t id);
  // The changes made since the last record, as one record at the current
  // position (nothing when none are waiting). The caller counts its entry.
  std::optional<MemberChanges> takeChanges();

  // --- a member's list
  // A whole list from the sequencer (or replayed by a successor): the
  // record to deliver.
  Delivery takeList(const std::vector<MemberRecord> &records, uint32_t index,
                    uint64_t position);
  // A MEMBER_CHANGE entry's changes. live: from the sequencer, when the
  // changes may not take out this computer; watching: an observer, in no
  // list of its own. False (nothing changed, error says why) when they do
  // not fit the list.
  bool applyChanges(const MemberChanges &changes, bool live, bool watching,
                    std::string &error);
  // An observer's list from its feeder at position: the record to deliver.
  // The list of the snapshot's point (snapshotList) is older than the
  // watch answer's and is only reported; any later one is also kept, for
  // whom to ask after a loss.
  Delivery watchedList(std::vector<MemberRecord> records, uint64_t position,
                       bool snapshotList);

  // --- whole changes of group
  // Welcomed into a group at position, its nextEntry-th entry next; the
  // sequencer is at ip:port.
  Delivery joined(const std::vector<MemberRecord> &records, uint32_t index,
                  uint64_t position, uint64_t nextEntry, uint64_t group,
                  uint32_t ip, uint16_t port);
  // Answered by the computer at ip:port that feeds this observer.
  Delivery watched(const Watch &watch, uint32_t ip, uint16_t port, bool first);
  // A survivor takes the successor's INSTALL.
  void followInstall(uint32_t ip, uint16_t port, uint64_t position) {
    sequencerIP_ = ip;
    sequencerPort_ = port;
    orderPosition_ = position;
  }
  void setStreamEntries(uint64_t entries) { streamEntries_ = entries; }
  // This computer takes over as the group's sequencer with list (itself
  // first) and each survivor's link; the INSTALL entry has been counted.
  Delivery installAsSequencer(std::vector<MemberRecord> list,
                              std::vector<ConnectionPtr> links);
  // Nobody can take over: a new group of this computer alone, under a new
  // id, its list one more entry.
  Delivery continueAlone();
  // Back to a list of this computer alone, in the same group (leaving,
  // an observer's group ended); the pending changes are gone with it.
  void alone();

  // --- the order
  // The sequencer gives the next transaction its position (returned).
  uint64_t order() { return orderPosition_++; }
  // count transactions received in the order: the position of the first.
  uint64_t received(uint64_t count) {
    uint64_t first = orderPosition_;
    orderPosition_ += count;
    return first;
  }
  // The observer's entries continue from its snapshot's position.
  void snapshotAt(uint64_t position) { orderPosition_ = position; }
  // Entries counted into the stream: the count after them.
  uint64_t countEntries(uint64_t n = 1) { return streamEntries_ += n; }
  // Origin's transactions up to last are in the order (the sequencer's
  // record; last only raises it).
  void ordered(uint64_t origin, uint64_t last);
  // Up to last of origin came back in a batch (a member's): this computer's
  // own are returned up to there.
  void receivedFrom(uint64_t origin, uint64_t last);
  // Own transactions handed on up to last.
  void submitted(uint64_t last) { lastSubmitted_ = last; }
  // The sequencer ordered its own transactions up to last.
  void orderedOwn(uint64_t last);
  // Own transactions count as back (ordered anew here, or given up).
  void allReturned() { lastReturned_ = lastSubmitted_; }
  // A transaction with the closing callback was ordered: nobody joins
  // after this point (the first time only).
  void closeAdmission();

private:
  void onlyThisComputer();

  uint64_t myId_;
  std::vector<MemberRecord> members_;
  std::vector<ConnectionPtr> links_;
  uint32_t thisIndex_ = 0;
  uint32_t sequencerIP_ = 0;
  uint16_t sequencerPort_ = 0;
  uint32_t listenIP_ = 0;
  uint16_t listenPort_ = 0;
  uint64_t orderPosition_ = 0;
  uint64_t streamEntries_ = 0;
  std::unordered_map<uint64_t, uint64_t> orderedUpTo_;
  uint64_t groupId_ = 0;
  uint64_t lastSubmitted_ = 0;
  uint64_t lastReturned_ = 0;
  std::string closingCallback_;
  bool admissionClosed_ = false;
  std::vector<uint64_t> closedGroupIds_;
  bool active_ = true;
  bool leaving_ = false;
  // The sequencer: changes of the list made and not yet in a record.
  std::vector<MemberChange> pending_;
};

// A fresh id for a group that starts (alone, or on after a split).
uint64_t newGroupId();

}  // namespace vnet
