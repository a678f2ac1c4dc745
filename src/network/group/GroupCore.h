// The network side of a distribution group, run only on the network thread.
// The core keeps the connections, accepting, the periodic tick and the
// dispatch of frames and closes to the roles (GroupCore.cpp), and owns the
// group's shared state (GroupState.h: the member list, the order, the
// stream's counters, changed only through its methods). The roles are
// classes of their own, one header and source each in this folder, each
// holding its own state and given only what it needs: the core's services
// (GroupServices.h), the group's state, and the roles it works with. They
// are: who may hold a connection before it is admitted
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
#include "group/GroupServices.h"
#include "group/GroupState.h"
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
class NetworkThread;

// Accept errors (out of descriptors or buffers) retry after a pause that
// doubles up to this, instead of spinning.
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);

class GroupCore : public ConnectionOwner, private GroupServices {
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
  const Lifeline &lifeline() const override { return life; }
  void closeAll(bool graceful);
  size_t connectionCount() const { return connections_.size(); }
  // Takes this computer's transactions from the handover and orders them
  // (sequencer) or sends them to the sequencer (member). A sequencer leaves
  // them there while a member catches up, unless all (leaving), and takes
  // at most kOwnSlice bytes a turn, so that the hold is checked between.
  void takeOutgoing(bool all = false) { seq.takeOutgoing(all); }
  // Closes admission when a transaction with this commit callback name is
  // ordered (empty: never on its own).
  void setClosingCallback(const std::string &name) { state.setClosingCallback(name); }
  // The application's thread has caught up (FlowControl).
  void resumeReads() { flow.resume(); }
  // The application's thread has taken the snapshot asked for by serial:
  // SNAPSHOT frames, then the stream entries it had not applied yet up to
  // the request, ready to send.
  void snapshotReady(uint64_t serial, std::vector<Buffer> parts) {
    feed.snapshotReady(serial, std::move(parts));
  }

private:
  using Role = Link::Role;

  // GroupServices, for the roles.
  const ConnectionPtr &sequencer() const override { return following; }
  void follow(ConnectionPtr c) override { following = std::move(c); }
  bool isSequencer() const override { return !following && !failover.recovering(); }
  const std::vector<ConnectionPtr> &connections() const override { return connections_; }
  ConnectionPtr adopt(asio::ip::tcp::socket socket, Link::Role role) override;
  void beginSession(const ConnectionPtr &c, const std::function<void()> &ready) override;
  void malformed(const ConnectionPtr &c, const std::string &why) override;
  void deliver(Delivery &&d) override;
  void post(std::function<void()> work) override;
  asio::io_context &io() override;
  Clock::duration failureTimeout() const override;
  Handover &handover() override { return handover_; }
  CoreSettings &settings() override { return settings_; }

  // GroupCore.cpp
  void acceptNext();
  void periodic();
  void armTimer();
  std::unique_ptr<SecureLink> makeLink(KeyedHandshake::Role role) const;
  void forget(Connection *c);

  NetworkThread &thread;
  // What the core and its roles post, and their timers' and sockets'
  // handlers, go through it: none runs after the core has ended.
  Lifeline life{thread};
  Handover &handover_;
  CoreSettings &settings_;
  uint64_t myId;
  std::shared_ptr<const GroupKey> groupKey;

  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  Clock::duration acceptPause{};
  std::unique_ptr<asio::steady_timer> acceptTimer;
  asio::steady_timer timer;

  std::vector<ConnectionPtr> connections_;  // every open connection
  ConnectionPtr following;          // the sequencer (or feeder) followed

  // The member list, the order and the stream's counters: changed only
  // through its methods (GroupState.h).
  GroupState state{myId};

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

  // The roles, each with its own state; each is given the services above,
  // the group's state and the roles it works with, nothing else.
  Admission admission{*this, state, feed};
  Membership membership{*this, state, admission, feed, seq, member, failover, watch, flow};
  Sequencer seq{*this, state, membership, member, feed, flow, watch};
  Member member{*this, state, feed, watch, membership, failover};
  Failover failover{*this, state, member, membership, seq};
  FlowControl flow{*this, state, watch, seq};
  Liveness liveness{*this, flow};
  ObserverFeed feed{*this, state, membership, seq, watch};
  Watching watch{*this, state, membership, member, seq};
};

}  // namespace vnet
