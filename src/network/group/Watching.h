// Watching a group: an observer's side of the group it watches, and finding
// the group again after its sequencer was lost (Watching.cpp explains it).
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "group/GroupServices.h"
#include "group/GroupState.h"
#include "transport/Connection.h"
#include "wire/Wire.h"

namespace vnet {

class Member;
class Membership;
class Sequencer;

class Watching {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  Watching(GroupServices &net, GroupState &state, Membership &membership, Member &member,
           Sequencer &seq)
      : net(net), state(state), membership(membership), member(member), seq(seq) {}

  // The sequencer's WATCH answer to this computer's hello.
  void watchAnswer(const ConnectionPtr &c, const uint8_t *data, size_t size);
  void handleFromWatched(const ConnectionPtr &c, uint8_t type,
                         const uint8_t *data, size_t size);
  void watchedLost(const std::string &why);

  // In a group it watches (also while it looks for the group's new
  // sequencer).
  bool watching() const { return watching_; }
  // Looking for the group's new sequencer.
  bool searching() const { return bool(rewatching); }
  void stopSearching() { rewatching.reset(); }
  // This computer leaves the group it watches.
  void stop() { watching_ = false; }

private:
  void nextRewatch();
  void endWatch(const std::string &why);

  GroupServices &net;
  GroupState &state;
  Membership &membership;
  Member &member;
  Sequencer &seq;

  bool watching_ = false;
  // The next MEMBERS frame is the list at the snapshot's point.
  bool snapshotListNext = false;
  struct Rewatch {
    std::vector<MemberRecord> candidates;  // whom to ask, in turn
    size_t next = 0;
    bool answered = false;  // someone answered in this round
    Clock::time_point deadline;
    std::unique_ptr<asio::steady_timer> pause;
  };
  std::unique_ptr<Rewatch> rewatching;
};

}  // namespace vnet
