// The sequencer's side of a group: the group's first computer gives every
// transaction its place in one order (Sequencer.cpp). It keeps the batch
// under construction, the record of the last write to each field that
// checks the reads of what it orders, and how far the members are known to
// have received the stream (STABLE). The order position and how far each
// origin has come are advanced through the GroupState; the connections are
// the core's (GroupServices.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "group/GroupServices.h"
#include "group/GroupState.h"
#include "group/WriteRights.h"
#include "transport/Connection.h"
#include "wire/Wire.h"

namespace vnet {

class FlowControl;
class Member;
class Membership;
class ObserverFeed;
class Watching;

class Sequencer {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  Sequencer(GroupServices &net, GroupState &state, Membership &membership, Member &member,
            ObserverFeed &feed, FlowControl &flow, const Watching &watch)
      : net(net), state(state), membership(membership), member(member), feed(feed),
        flow(flow), watch(watch) {}

  void handleFromMember(const ConnectionPtr &c, uint8_t type,
                        const uint8_t *data, size_t size);
  // Takes this computer's transactions from the handover and orders them
  // (sequencer) or sends them to the sequencer (member); see
  // GroupCore::takeOutgoing.
  void takeOutgoing(bool all = false);
  // Orders one transaction of origin. With source, it is first checked
  // against the group's rights (WriteRights.h) and ordered empty (aborted
  // everywhere) when they refuse it; from is the connection it came on
  // (null: this computer's own).
  void addToBatch(uint64_t origin, uint64_t sequence, const uint8_t *tx,
                  size_t size, const Source *source = nullptr,
                  const ConnectionPtr &from = nullptr);
  void requestFlush();
  // Sends what was ordered so far, then the member-list changes made since
  // (Membership::sendChanges).
  void flushBatch();
  // Sends what was ordered so far and nothing else: a change of the member
  // list made next waits for the end of the turn, with the others of it.
  void sendOrdered();
  // Orders a SUBMIT payload, dropping what the order already holds of
  // that origin (a survivor resends what a lost sequencer may not have
  // ordered). from: the member's or observer's connection (null: this
  // computer's own, resent after a failover).
  // A member that feeds an observer checks its submission as the sequencer
  // will, so that it can drop an observer refused too often (the sequencer
  // checks again). False: the observer was dropped, nothing is passed on.
  bool screenObserverSubmission(const ConnectionPtr &observer, const uint8_t *data,
                                size_t size);
  // passedOn: an observer's, passed on by the member that feeds it (from).
  void orderSubmission(uint64_t origin, const uint8_t *data, size_t size,
                       const ConnectionPtr &from = nullptr, bool passedOn = false);
  // A source's connection is gone: its allowances go with it.
  void forgetSource(uint64_t id) { limits.forget(id); }
  // Whether the computer with this id was dropped for its refusals within
  // the last kDroppedWait: its hello is refused meanwhile.
  bool droppedRecently(uint64_t id);
  void noteDropped(uint64_t id);
  void sendStable();
  // The record of writes starts again (a join: nothing ordered before it
  // conflicts with what the joiner reads).
  void forgetWrites() { lastWrites.clear(); }
  // This computer starts ordering at position after a lost sequencer:
  // reads recorded before it were made under the other one and abort.
  void install(uint64_t position) {
    lastWrites.clear();
    installPosition = position;
  }
  void resetStable() { stableEntries = 0; }

private:
  void closeRun();
  void cutFrame();
  bool readsStillHold(uint64_t origin, const uint8_t *tx, size_t size);
  // Whether the rights let source's transaction be ordered; reports a
  // refusal and drops a source refused too often.
  bool admitted(const Source &source, const ConnectionPtr &from,
                const uint8_t *tx, size_t size);
  std::string sourceName(const Source &source, const ConnectionPtr &from) const;

  GroupServices &net;
  GroupState &state;
  Membership &membership;
  Member &member;
  ObserverFeed &feed;
  FlowControl &flow;
  const Watching &watch;

  uint64_t stableEntries = 0;    // last STABLE sent
  // Reads recorded before this position were made under another sequencer,
  // whose record of writes is gone: they cannot be checked and abort.
  uint64_t installPosition = 0;

  // The batch under construction.
  std::vector<Buffer> batchFrames;
  std::vector<uint64_t> batchPositions;  // first position of each frame
  std::vector<uint8_t> batchFrame;
  size_t batchFrameStart = 0;
  uint64_t batchFramePosition = 0;
  size_t runCountAt = 0;
  RunHeader run{};
  bool runOpen = false;
  bool flushPosted = false;
  // When reads are checked: where and by whom each field was last written,
  // keyed by its encoded address.
  struct LastWrite {
    uint64_t position;
    uint64_t origin;
  };
  std::unordered_map<std::string, LastWrite> lastWrites;
  std::vector<WriteView> checkWrites;
  std::vector<ReadView> checkReads;
  // The group's rights as of the submission being ordered.
  std::shared_ptr<const RightsTable> rights;
  SourceLimits limits;
  ConnectionPtr dropping;  // refused too often: dropped after its submission
  bool passingOn = false;  // the submission being ordered is an observer's, passed on
  std::unordered_map<uint64_t, Clock::time_point> dropped;  // id: when
};

}  // namespace vnet
