// Recovery after a lost sequencer: who takes over, the flush of the stream
// among the survivors and the install point. The scheme is explained at
// the top of Failover.cpp. This class keeps a failover's own state (the
// survivor's or the successor's side of it, and the survivors that asked
// this computer to take over); the member list, the stream's counters and
// the connections stay with the core.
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

class Failover {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  explicit Failover(GroupCore &core) : core(core) {}

  void startRecovery(const std::string &why);
  // A member list replayed during a takeover: it names each receiver by its
  // id, not by its index.
  void takeReplayedMembers(const uint8_t *data, size_t size);
  void candidateLost(const std::string &why);
  void handleRecover(const ConnectionPtr &c, const uint8_t *data, size_t size);
  void handleFromCandidate(const ConnectionPtr &c, uint8_t type,
                           const uint8_t *data, size_t size);
  void handleFromRecovering(const ConnectionPtr &c, uint8_t type,
                            const uint8_t *data, size_t size);
  void recovererClosed(const ConnectionPtr &c);
  void refuseParked(const std::string &why);
  void checkRecovery(Clock::time_point now);
  // A failover is in progress on this computer.
  bool recovering() const { return bool(recovery); }

private:
  // Leaving ends a failover in progress.
  friend class GroupCore;
  friend class Membership;

  struct Recovery {
    std::vector<uint64_t> suspected;  // known lost
    uint64_t lostId = 0;              // the sequencer that was lost
    bool coordinator = false;         // this computer is the successor
    // A survivor's side: the successor it contacts.
    uint64_t candidateId = 0;
    ConnectionPtr candidate;
    std::shared_ptr<asio::ip::tcp::socket> socket;
    uint64_t attempt = 0;
    Clock::time_point contactedAt;
    // The successor's side.
    Clock::time_point deadline;
    ConnectionPtr fetchFrom;
    uint64_t fetchUntil = 0;
    Clock::time_point fetchStarted;
  };
  struct Recoverer {
    ConnectionPtr connection;
    Recover request;
    Clock::time_point arrived;
    bool reported = false;
  };
  void nextCandidate();
  void contactCandidate(const MemberRecord &candidate);
  void coordinate();
  void tryFlush();
  void install();
  void serveFetch(const ConnectionPtr &c, uint64_t from);
  void refuseRecoverer(const ConnectionPtr &c, const std::string &why);
  void continueAlone(const std::string &why);
  void orderOwnUnreturned();
  bool isSuspected(uint64_t id) const;

  GroupCore &core;

  std::unique_ptr<Recovery> recovery;
  // Survivors that asked this computer to take over while its own
  // sequencer still lives, or before it knows its part.
  std::vector<Recoverer> recoverers;
};

}  // namespace vnet
