// A member's side of a group (Member.cpp): it sends this computer's
// transactions to the sequencer and takes the group's order from it. It
// keeps its own SUBMIT frames until they come back in the order, and the
// stream entries not yet known to be everywhere, so that a new sequencer
// can take over without loss when this one is lost (Failover.cpp reads
// both). The member list, the order position and the connections stay
// with the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "transport/Connection.h"
#include "transport/Handover.h"
#include "wire/Wire.h"

namespace vnet {

class GroupCore;

class Member {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  explicit Member(GroupCore &core) : core(core) {}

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

private:
  // The core (acknowledgements), joining, watching and recovery after a
  // lost sequencer read and reset what is kept here.
  friend class Failover;
  friend class GroupCore;
  friend class Membership;
  friend class Watching;

  GroupCore &core;

  uint64_t ackedEntries = 0;     // last ACK sent
  // Own SUBMIT frames not yet back in the order, kept to be sent again to
  // a new sequencer; their bytes bound what schedule() accepts.
  struct Unreturned {
    uint64_t last;  // sequence number of its last transaction
    Buffer frame;
  };
  std::deque<Unreturned> unreturned;
  size_t unreturnedBytes = 0;
  // The entries of the stream not known to be everywhere yet.
  std::deque<Delivery> kept;
  size_t keptBytes = 0;
  uint64_t keptFrom = 0;  // entry number of kept.front()
};

}  // namespace vnet
