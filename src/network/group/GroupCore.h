// The network side of a distribution group, run only on the network thread.
// The core keeps the connections, accepting, the periodic tick and the
// dispatch of frames and closes to the roles (GroupCore.cpp), and the group's
// shared view (the member list, the stream's counters). The roles, one file
// each in this folder: joining and membership (Membership.cpp), the
// sequencer's ordering (Sequencer.cpp), a member's side (Member.cpp),
// recovery after a lost sequencer (Failover.cpp), and as classes of their
// own flow control (FlowControl.h), liveness (Liveness.h), the observers'
// feed (ObserverFeed.h) and an observer's side (Watching.h). It knows
// nothing of Coin; it hands the group's order to the application's thread
// through the Handover and takes this computer's transactions from it.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "group/FlowControl.h"
#include "group/Liveness.h"
#include "group/ObserverFeed.h"
#include "group/Sequencer.h"
#include "group/Watching.h"
#include "transport/Connection.h"
#include "transport/Handover.h"
#include "wire/Wire.h"

namespace vnet {

class NetworkThread;

// A fresh id for a group that starts (alone, or on after a split).
uint64_t newGroupId();

// Connections that have not completed their hello, at most; more are
// closed as they arrive. Joiners come one at a time; this leaves room.
constexpr size_t kMaxGreetingConnections = 64;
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

// Settings the application's thread writes and the network thread reads.
struct CoreSettings {
  std::atomic<int64_t> timeoutMs{50000};
  std::atomic<int64_t> latencyMs{0};
  std::atomic<uint64_t> applicationTag{0};
  std::atomic<bool> admissionOpen{true};
  std::atomic<bool> verifyReads{true};
  // This computer joins groups as an observer (Watching.cpp).
  std::atomic<bool> observer{false};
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
            std::function<void(const JoinOutcome &)> done);
  // Leaves the group; returns the last own sequence number handed on.
  uint64_t leave();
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
  // The roles: each keeps its own state, and reaches the connections, the
  // member list and the other roles through this core.
  friend class FlowControl;
  friend class Liveness;
  friend class ObserverFeed;
  friend class Sequencer;
  friend class Watching;
  enum Role : uint8_t { STRANGER, MEMBER, SEQUENCER, JOINING, DONE,
                        CANDIDATE,    // a survivor's link to the successor
                        RECOVERING,   // the successor's link to a survivor
                        OBSERVER,     // the sequencer's link to an observer
                        WATCHED };    // an observer's link to the sequencer

  // Membership.cpp
  void handleHello(const ConnectionPtr &c, const uint8_t *data, size_t size);
  void refuse(const ConnectionPtr &c, uint8_t reason, const std::string &why);
  void noticeRefusedJoiner(const ConnectionPtr &c, uint8_t reason, const Hello &hello);
  void admit(const ConnectionPtr &c, const Hello &hello);
  void removeMember(uint64_t id, const std::string &why);
  void broadcastMembers(const ConnectionPtr &skip);
  void deliverMembers(bool joined);
  void becomeAlone();
  void attemptJoin();
  void attemptFailed(const JoinOutcome &outcome);
  void joinAnswer(const ConnectionPtr &c, uint8_t type, const uint8_t *data,
                  size_t size);
  void finishJoin(const JoinOutcome &outcome);
  bool crossingJoin(const ConnectionPtr &from, const Hello &hello);
  std::string computerName(uint64_t id) const;

  // Member.cpp
  void handleFromSequencer(const ConnectionPtr &c, uint8_t type,
                           const uint8_t *data, size_t size);
  void submit(const uint8_t *data, size_t size, uint64_t count,
              uint64_t firstSequence);
  void sequencerLost(const std::string &why, bool report);
  // A stream entry (BATCH or MEMBERS frame) from the sequencer, or one a
  // successor brings this computer up with.
  void takeBatch(const uint8_t *data, size_t size);
  // A member list replayed during a takeover: it names each receiver by its
  // id, not by its index.
  void takeReplayedMembers(const uint8_t *data, size_t size);
  void takeMembers(const std::vector<MemberRecord> &records, uint32_t index,
                   uint64_t position);
  void keep(Delivery kept);
  void sendUnreturned();
  void dropReturned();

  // Failover.cpp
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
  void startRecovery(const std::string &why);
  void nextCandidate();
  void contactCandidate(const MemberRecord &candidate);
  void candidateLost(const std::string &why);
  void handleRecover(const ConnectionPtr &c, const uint8_t *data, size_t size);
  void handleFromCandidate(const ConnectionPtr &c, uint8_t type,
                           const uint8_t *data, size_t size);
  void handleFromRecovering(const ConnectionPtr &c, uint8_t type,
                            const uint8_t *data, size_t size);
  void recovererClosed(const ConnectionPtr &c);
  void coordinate();
  void tryFlush();
  void install();
  void serveFetch(const ConnectionPtr &c, uint64_t from);
  void refuseRecoverer(const ConnectionPtr &c, const std::string &why);
  void refuseParked(const std::string &why);
  void continueAlone(const std::string &why);
  void orderOwnUnreturned();
  void checkRecovery(Clock::time_point now);
  bool isSuspected(uint64_t id) const;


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
  bool isSequencer() const { return !sequencer && !recovery; }
  static Role roleOf(const Connection &c) { return Role(c.role); }
  static void setRole(Connection &c, Role r) { c.role = r; }

  NetworkThread &thread;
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
  // Own SUBMIT frames not yet back in the order, kept to be sent again to
  // a new sequencer; their bytes bound what schedule() accepts.
  struct Unreturned {
    uint64_t last;  // sequence number of its last transaction
    Buffer frame;
  };
  std::deque<Unreturned> unreturned;
  size_t unreturnedBytes = 0;

  // The group's identity, kept across a change of sequencer; survivors of
  // one group recognise each other by it.
  uint64_t groupId = 0;
  // Stream entries: received so far (member) or sent (sequencer).
  uint64_t streamEntries = 0;
  uint64_t ackedEntries = 0;     // member: last ACK sent
  // Member: the entries of the stream not known to be everywhere yet.
  std::deque<Delivery> kept;
  size_t keptBytes = 0;
  uint64_t keptFrom = 0;  // entry number of kept.front()
  // Highest sequence number of each origin in the order so far.
  std::unordered_map<uint64_t, uint64_t> orderedUpTo;
  std::unique_ptr<Recovery> recovery;
  // Survivors that asked this computer to take over while its own
  // sequencer still lives, or before it knows its part.
  std::vector<Recoverer> recoverers;

  // Leaving: what is still sent goes to every member, however far behind.
  bool leaving = false;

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
  std::vector<uint8_t> scratch;

  // The roles kept apart from the core.
  Sequencer seq{*this};
  FlowControl flow{*this};
  Liveness liveness{*this};
  ObserverFeed feed{*this};
  Watching watch{*this};
};

}  // namespace vnet
