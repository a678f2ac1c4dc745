// The network side of a distribution group, run only on the network thread.
// The core keeps the connections, accepting, the periodic tick and the
// dispatch of frames and closes to the roles (GroupCore.cpp), and the group's
// shared view (the member list, the stream's counters). The roles are
// classes of their own, one header and source each in this folder, each
// holding its own state: who may hold a connection before it is admitted
// and what one address may bring (Admission.h), joining and membership
// (Membership.h), the
// sequencer's ordering (Sequencer.h), a member's side (Member.h), recovery
// after a lost sequencer (Failover.h), flow control (FlowControl.h),
// liveness (Liveness.h), the observers' feed (ObserverFeed.h) and an
// observer's side (Watching.h). It knows nothing of Coin; it hands the
// group's order to the application's thread through the Handover and takes
// this computer's transactions from it.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "group/Admission.h"
#include "group/Failover.h"
#include "group/FlowControl.h"
#include "group/Liveness.h"
#include "group/Member.h"
#include "group/Membership.h"
#include "group/ObserverFeed.h"
#include "group/Sequencer.h"
#include "group/Watching.h"
#include "group/WriteRights.h"
#include "transport/Connection.h"
#include "transport/Handover.h"
#include "transport/NetworkThread.h"
#include "wire/Wire.h"

namespace vnet {

// A fresh id for a group that starts (alone, or on after a split).
uint64_t newGroupId();

// Accept errors (out of descriptors or buffers) retry after a pause that
// doubles up to this, instead of spinning.
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);
// Stream entries a member keeps for survivors that may lack them should the
// sequencer be lost, at most. The sequencer tells members what every member
// has received (STABLE) and they drop that; a member further behind than
// kMaxMemberBacklog (FlowControl.h) is dropped, so this much is never reached in practice.
// Beyond it the oldest entries go, and a survivor that would need them
// after a loss cannot follow the new sequencer and goes on alone.
constexpr size_t kMaxKeptBytes = 2 * kMaxMemberBacklog;

// Settings the application's thread writes and the network thread reads.
struct CoreSettings {
  std::atomic<int64_t> timeoutMs{50000};
  std::atomic<int64_t> latencyMs{0};
  std::atomic<uint64_t> applicationTag{0};
  std::atomic<bool> admissionOpen{true};
  std::atomic<bool> verifyReads{true};
  // This computer joins groups as an observer (Watching.cpp).
  std::atomic<bool> observer{false};
  // Who may write what (WriteRights.h); the sequencer checks it.
  SharedRights rights;
};

class GroupCore : public ConnectionOwner {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  GroupCore(NetworkThread &thread, Handover &handover, CoreSettings &settings,
            uint64_t myId);
  ~GroupCore() override;

  // ConnectionOwner
  void onFrame(Connection &connection, const FrameDecoder::Frame &frame) override;
  void onClosed(Connection &connection, const std::string &reason) override;
  void onRefused(Connection &connection, const std::string &why) override;

  // The closed group's key (null: an open group). Set before listening or
  // joining; every connection starts with the group handshake.
  void setGroupKey(std::shared_ptr<const GroupKey> key) { groupKey = std::move(key); }

  // Calls from the application's thread, made through NetworkThread::call.
  bool startListening(uint16_t port, uint32_t &ip, uint16_t &actual);
  void closeListener();
  void join(uint32_t ip, uint16_t port, int retries,
            std::function<void(const JoinOutcome &)> done) {
    membership.join(ip, port, retries, std::move(done));
  }
  // Leaves the group; returns the last own sequence number handed on.
  uint64_t leave() { return membership.leave(); }
  // Posts for this core, from any thread, run only while it lives.
  const Lifeline &lifeline() const { return life; }
  void closeAll(bool graceful);
  size_t connectionCount() const { return connections.size(); }
  // Takes this computer's transactions from the handover and orders them
  // (sequencer) or sends them to the sequencer (member). A sequencer leaves
  // them there while a member catches up, unless all (leaving), and takes
  // at most kOwnSlice bytes a turn, so that the hold is checked between.
  void takeOutgoing(bool all = false) { seq.takeOutgoing(all); }
  // Closes admission when a transaction with this commit callback name is
  // ordered (empty: never on its own).
  void setClosingCallback(const std::string &name) { closingCallback = name; }
  // The application's thread has caught up (FlowControl).
  void resumeReads() { flow.resume(); }
  // The application's thread has taken the snapshot asked for by serial:
  // SNAPSHOT frames, then the stream entries it had not applied yet up to
  // the request, ready to send.
  void snapshotReady(uint64_t serial, std::vector<Buffer> parts) {
    feed.snapshotReady(serial, std::move(parts));
  }

private:
  friend class NetworkThread;
  friend class Admission;
  // The roles: each keeps its own state, and reaches the connections, the
  // member list and the other roles through this core.
  friend class Failover;
  friend class FlowControl;
  friend class Liveness;
  friend class Member;
  friend class Membership;
  friend class ObserverFeed;
  friend class Sequencer;
  friend class Watching;
  enum Role : uint8_t { STRANGER, MEMBER, SEQUENCER, JOINING, DONE,
                        CANDIDATE,    // a survivor's link to the successor
                        RECOVERING,   // the successor's link to a survivor
                        OBSERVER,     // the sequencer's link to an observer
                        WATCHED };    // an observer's link to the sequencer


  // GroupCore.cpp
  void beginSession(const ConnectionPtr &c, bool outgoing,
                    const std::function<void()> &ready);
  void acceptNext();
  void periodic();
  void armTimer();
  void deliver(Delivery &&d);
  void malformed(const ConnectionPtr &c, const std::string &why);
  std::unique_ptr<SecureLink> makeLink(KeyedHandshake::Role role) const;
  void forget(Connection *c);
  Clock::duration failureTimeout() const;

  Buffer frame(FrameType type, const std::vector<uint8_t> &payload);
  bool isSequencer() const { return !sequencer && !failover.recovering(); }
  static Role roleOf(const Connection &c) { return Role(c.role); }
  static void setRole(Connection &c, Role r) { c.role = r; }

  NetworkThread &thread;
  // What the core and its roles post, and their timers' and sockets'
  // handlers, go through it: none runs after the core has ended.
  Lifeline life{thread};
  Handover &handover;
  CoreSettings &settings;
  uint64_t myId;
  std::shared_ptr<const GroupKey> groupKey;
  bool active = true;  // in a group (possibly alone) and not left

  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  uint32_t listenIP = 0;
  uint16_t listenPort = 0;
  Clock::duration acceptPause{};
  std::unique_ptr<asio::steady_timer> acceptTimer;
  asio::steady_timer timer;

  std::vector<ConnectionPtr> connections;  // every open connection
  ConnectionPtr sequencer;                 // set while a member of a group
  uint32_t sequencerIP = 0;
  uint16_t sequencerPort = 0;
  std::vector<MemberRecord> members;       // the current list; [0] sequences
  std::vector<ConnectionPtr> memberConnections;  // sequencer: per member
  uint32_t thisIndex = 0;
  std::string closingCallback;
  bool admissionClosed = false;  // closed by the order (closingCallback)
  std::vector<uint64_t> closedGroupIds;  // members where it closed

  // Order positions: the number of transactions ordered so far (sequencer)
  // or received so far (member).
  uint64_t orderPosition = 0;
  // Own transactions: the last sequence number handed on, and (member) the
  // last one seen coming back in the order.
  uint64_t lastSubmitted = 0;
  uint64_t lastReturned = 0;

  // The group's identity, kept across a change of sequencer; survivors of
  // one group recognise each other by it.
  uint64_t groupId = 0;
  // Stream entries: received so far (member) or sent (sequencer).
  uint64_t streamEntries = 0;
  // Highest sequence number of each origin in the order so far.
  std::unordered_map<uint64_t, uint64_t> orderedUpTo;

  // Leaving: what is still sent goes to every member, however far behind.
  bool leaving = false;

  std::vector<uint8_t> scratch;

  // Handshake refusals come from outside and can come in floods: at most
  // one notice of each reason a second reaches the application; the rest
  // are counted into the next (noticeRefusal, flushRefusals).
  struct HeldRefusals {
    Clock::time_point noticed;
    uint32_t held = 0;
    std::string firstFrom;  // the first held back
  };
  std::unordered_map<std::string, HeldRefusals> heldRefusals;
  void noticeRefusal(const std::string &from, const std::string &why);
  void flushRefusals(Clock::time_point now);

  // The roles kept apart from the core.
  Admission admission{*this};
  Membership membership{*this};
  Sequencer seq{*this};
  Member member{*this};
  Failover failover{*this};
  FlowControl flow{*this};
  Liveness liveness{*this};
  ObserverFeed feed{*this};
  Watching watch{*this};
};

}  // namespace vnet
