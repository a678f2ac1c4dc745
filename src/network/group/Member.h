// A member's side of a group (Member.cpp): it sends this computer's
// transactions to the sequencer and takes the group's order from it. It
// keeps its own SUBMIT frames until they come back in the order, and the
// stream entries not yet known to be everywhere, so that a new sequencer
// can take over without loss when this one is lost (Failover.cpp reads
// both, through the methods below). The member list, the order position
// and the counters it takes from the stream are changed through the
// GroupState; the connections are the core's (GroupServices.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "group/FlowControl.h"
#include "group/GroupServices.h"
#include "group/GroupState.h"
#include "transport/Connection.h"
#include "transport/Handover.h"
#include "wire/Wire.h"

namespace vnet {

// Stream entries a member keeps for survivors that may lack them should the
// sequencer be lost, at most. The sequencer tells members what every member
// has received (STABLE) and they drop that; a member further behind than
// kMaxMemberBacklog (FlowControl.h) is dropped, so this much is never reached in practice.
// Beyond it the oldest entries go, and a survivor that would need them
// after a loss cannot follow the new sequencer and goes on alone.
constexpr size_t kMaxKeptBytes = 2 * kMaxMemberBacklog;

class Failover;
class Membership;
class ObserverFeed;
class Watching;

class Member {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  Member(GroupServices &net, GroupState &state, ObserverFeed &feed, const Watching &watch,
         const Membership &membership, Failover &failover)
      : net(net), state(state), feed(feed), watch(watch), membership(membership),
        failover(failover) {}

  void handleFromSequencer(const ConnectionPtr &c, uint8_t type,
                           const uint8_t *data, size_t size);
  void submit(const uint8_t *data, size_t size, uint64_t count,
              uint64_t firstSequence);
  void sequencerLost(const std::string &why, bool report);
  // A stream entry (BATCH or MEMBERS frame) from the sequencer, or one a
  // successor brings this computer up with.
  void takeBatch(const uint8_t *data, size_t size);
  void takeMembers(const std::vector<MemberRecord> &records, uint32_t index,
                   uint64_t position);
  // A MEMBER_CHANGE entry, live from the sequencer or replayed by a
  // successor; false (error says why) when it does not fit this
  // computer's list.
  bool takeChanges(const uint8_t *data, size_t size, bool live, std::string &error);
  void keep(Delivery kept);
  void sendUnreturned();
  void dropReturned();
  // Bytes of own SUBMIT frames not yet back in the order.
  size_t unsentBytes() const { return unreturnedBytes; }
  // Tells the sequencer how far this member has come, when further than
  // last told, so that every member can drop what all have (STABLE).
  void acknowledge();
  // A new sequencer has been told nothing yet.
  void newSequencer() { ackedEntries = 0; }

  // What is kept for a failover: the first entry kept (the stream's end
  // when none), and entry e from there up to the stream's end.
  uint64_t keptFirst() const;
  const Delivery &keptEntry(uint64_t e) const { return kept[size_t(e - keptFrom)]; }
  // Nothing kept from before here is of use any more (a new group, or
  // this computer sequences now).
  void forgetKept();
  // Own SUBMIT frames not yet back, taken out of this side (this computer
  // orders them itself), or given up.
  struct Unreturned {
    uint64_t last;  // sequence number of its last transaction
    Buffer frame;
  };
  std::deque<Unreturned> takeUnreturned();

private:
  GroupServices &net;
  GroupState &state;
  ObserverFeed &feed;
  const Watching &watch;
  const Membership &membership;
  Failover &failover;

  uint64_t ackedEntries = 0;     // last ACK sent
  // Own SUBMIT frames not yet back in the order, kept to be sent again to
  // a new sequencer; their bytes bound what schedule() accepts.
  std::deque<Unreturned> unreturned;
  size_t unreturnedBytes = 0;
  // The entries of the stream not known to be everywhere yet.
  std::deque<Delivery> kept;
  size_t keptBytes = 0;
  uint64_t keptFrom = 0;  // entry number of kept.front()
};

}  // namespace vnet
