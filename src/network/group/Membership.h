// Joining and membership (Membership.cpp): the hello and its answers
// (welcome, redirect, refusal), who is admitted, the member list and its
// changes, and leaving. This class keeps the join in progress; the member
// list and its changes not yet sent are the GroupState's (admit, remove,
// takeChanges), the connections the core's (GroupServices.h).
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "group/GroupServices.h"
#include "group/GroupState.h"
#include "transport/Connection.h"
#include "wire/Wire.h"

namespace vnet {

class Admission;
class Failover;
class FlowControl;
class Member;
class ObserverFeed;
class Sequencer;
class Watching;

enum class JoinResult { JOINED, UNREACHABLE, CONNECTION_REFUSED, NO_ANSWER,
                        REFUSED, ALREADY_IN_GROUP, BAD_ADDRESS,
                        KEY_REFUSED };  // the group handshake failed

// Delivery::reason of a NOTICE for a connection the group handshake
// refused (never on the wire).
constexpr uint8_t kNoticeGroupKey = 0xff;

struct JoinOutcome {
  JoinResult result = JoinResult::UNREACHABLE;
  uint8_t reason = REFUSE_OTHER;  // REFUSED: RefuseReason
  uint64_t groupTag = 0;          // REFUSED: the group's application tag
  std::string text;               // what happened, for a report
  // JOINED as an observer: what the group told it.
  std::vector<MemberRecord> members;
  bool admissionClosed = false;
  std::vector<uint64_t> closedGroupIds;
  std::string closingCallback;
  // A connection to the computer asked (or one it redirected to) was made.
  bool reached = false;
};

class Membership {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  Membership(GroupServices &net, GroupState &state, Admission &admission, ObserverFeed &feed,
             Sequencer &seq, Member &member, Failover &failover, Watching &watch,
             FlowControl &flow)
      : net(net), state(state), admission(admission), feed(feed), seq(seq), member(member),
        failover(failover), watch(watch), flow(flow) {}

  void join(uint32_t ip, uint16_t port, int retries,
            std::function<void(const JoinOutcome &)> done);
  // Leaves the group; returns the last own sequence number handed on.
  uint64_t leave();
  void handleHello(const ConnectionPtr &c, const uint8_t *data, size_t size);
  void refuse(const ConnectionPtr &c, uint8_t reason, const std::string &why);
  // Sends a joiner on to the computer at ip:port (REDIRECT) and closes.
  void redirect(const ConnectionPtr &c, uint32_t ip, uint16_t port);
  void noticeRefusedJoiner(const ConnectionPtr &c, uint8_t reason, const Hello &hello);
  void admit(const ConnectionPtr &c, const Hello &hello);
  void removeMember(uint64_t id, const std::string &why);
  // Sequencer: sends the changes of the member list not yet sent as one
  // stream entry (MEMBER_CHANGE) to every member but skip, the observers
  // and this computer's application.
  void sendChanges(const ConnectionPtr &skip = nullptr);
  void becomeAlone();
  void attemptJoin();
  void attemptFailed(const JoinOutcome &outcome);
  void joinAnswer(const ConnectionPtr &c, uint8_t type, const uint8_t *data,
                  size_t size);
  void finishJoin(const JoinOutcome &outcome);
  bool crossingJoin(const ConnectionPtr &from, const Hello &hello);
  // "INDEX (ADDRESS)" of a member, "?" for another id.
  std::string computerName(uint64_t id) const;
  // A member's, an observer's or another origin's name for a line:
  // "computer INDEX (ADDRESS)", "observer ADDRESS", ...
  std::string sourceName(uint64_t id) const;

  // A join is in progress (its hellos wait).
  bool joinInProgress() const { return bool(joining); }
  // The computer asked has answered: the join's connection and deadline
  // are done with; where it was sent last (ip, port).
  std::pair<uint32_t, uint16_t> joinAnswered();
  // The join's connection c closed before an answer, or its group
  // handshake was refused (no more attempts: it would be again).
  void joinConnectionClosed(const ConnectionPtr &c, const std::string &reason);
  void joinRefused(const ConnectionPtr &c, const std::string &why);

private:
  GroupServices &net;
  GroupState &state;
  Admission &admission;
  ObserverFeed &feed;
  Sequencer &seq;
  Member &member;
  Failover &failover;
  Watching &watch;
  FlowControl &flow;

  // The join in progress.
  struct Join {
    uint32_t ip = 0;
    uint16_t port = 0;
    int attemptsLeft = 0;
    int redirects = 0;
    uint64_t generation = 0;  // of the attempt, to ignore stale handlers
    ConnectionPtr connection;
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::unique_ptr<asio::steady_timer> deadline;
    std::function<void(const JoinOutcome &)> done;
    JoinOutcome lastFailure;
    bool reached = false;  // a connection was made
    // Hellos that arrived while joining, answered when it ends.
    std::vector<std::pair<ConnectionPtr, std::vector<uint8_t>>> parked;
  };
  std::unique_ptr<Join> joining;
};

}  // namespace vnet
