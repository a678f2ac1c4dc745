// Watching a group: an observer's side of the group it watches, and finding
// the group again after its sequencer was lost (Watching.cpp explains it).
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/Connection.h"
#include "wire/Wire.h"

namespace vnet {

class GroupCore;

class Watching {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  explicit Watching(GroupCore &core) : core(core) {}

  // The sequencer's WATCH answer to this computer's hello.
  void watchAnswer(const ConnectionPtr &c, const uint8_t *data, size_t size);
  void handleFromWatched(const ConnectionPtr &c, uint8_t type,
                         const uint8_t *data, size_t size);
  void watchedLost(const std::string &why);

  // In a group it watches (also while it looks for the group's new
  // sequencer).
  bool watching = false;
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

private:
  void nextRewatch();
  void endWatch(const std::string &why);

  GroupCore &core;
};

}  // namespace vnet
