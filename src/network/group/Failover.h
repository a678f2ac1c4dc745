// Recovery after a lost sequencer: who takes over, the flush of the stream
// among the survivors and the install point. The scheme is explained at
// the top of Failover.cpp. This class keeps a failover's own state (the
// survivor's or the successor's side of it, and the survivors that asked
// this computer to take over). Its decisions are the functions of
// FailoverRules.h; the member list and the stream's counters are changed
// through the GroupState (an install, going on alone), the connections are
// the core's (GroupServices.h).
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "group/FailoverRules.h"
#include "group/GroupServices.h"
#include "group/GroupState.h"
#include "transport/Connection.h"
#include "wire/Wire.h"

namespace vnet {

class Member;
class Membership;
class Sequencer;

class Failover {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  Failover(GroupServices &net, GroupState &state, Member &member, Membership &membership,
           Sequencer &seq)
      : net(net), state(state), member(member), membership(membership), seq(seq) {}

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
  // This computer leaves: a failover in progress ends.
  void abandon() { recovery.reset(); }

private:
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
  // What the survivors that asked this computer to take over told it.
  std::vector<failover::Report> reports() const;

  GroupServices &net;
  GroupState &state;
  Member &member;
  Membership &membership;
  Sequencer &seq;

  std::unique_ptr<Recovery> recovery;
  // Survivors that asked this computer to take over while its own
  // sequencer still lives, or before it knows its part.
  std::vector<Recoverer> recoverers;
};

}  // namespace vnet
