// Flow control: how the group keeps every queue bounded, and who slows down
// when one fills. Every threshold, flag and decision of it is here.
//
// Three queues can grow: this computer's own transactions on their way out,
// the group's order on its way into the application, and what the
// sequencer has sent a member (or an observer) that the member has not
// taken yet. Each is bounded, and each bound slows down its producer
// instead of dropping anything, with one exception (a member that takes
// nothing is dropped).
//
// 1. Own transactions (application's thread, schedule()). They are gathered
//    without a lock and handed over in chunks of kWakeBytes. What is not
//    yet sent counts: the outbox plus the network thread's estimate of what
//    waits on the connection to the sequencer (FlowSignals::unsentOnWire).
//    Above kMaxUnsentBytes schedule() still takes the transaction but
//    answers SCHEDULED_BEHIND; above kRefuseUnsentBytes it refuses
//    (NOT_SCHEDULED), so nothing queues without end.
//
// 2. The group's order (network thread -> application's thread). Every
//    delivered entry adds its bytes to FlowSignals::undeliveredBytes, and
//    process() takes them off as it applies. Above kMaxUndeliveredBytes the
//    network thread stops reading from the group (readsPaused): TCP then
//    slows the sequencer, which slows every writer. process() asks it to
//    read again (resumePosted) as soon as the backlog is below
//    kResumeReadsBytes, also in the middle of a long call. schedule()
//    answers SCHEDULED_BEHIND from half of kMaxUndeliveredBytes on, so a
//    well-behaved application slows down before reads stop.
//
// 3. The sequencer's queue to each member. A member with more than
//    kMemberCatchUpBacklog queued that still takes data (something went
//    out within kMemberProgressTime) is catching up: while one is, the
//    sequencer stops reading submissions from members and observers (they
//    wait in their sockets, and their writers hear SCHEDULED_BEHIND through
//    (1)), and holds its own transactions back in the outbox
//    (FlowSignals::holdOwn, also answered as SCHEDULED_BEHIND). The hold is
//    looked at again every kCatchUpCheck, so the group goes on as soon as
//    the member has drained. When the hold ends, the sequencer's own waiting
//    transactions are ordered kOwnSlice bytes per turn, so they do not push
//    the member that just caught up straight back. A member beyond
//    kMaxMemberBacklog is dropped as lost: it would only exhaust everyone
//    else. One that takes nothing at all does not hold the group: liveness
//    drops it after the failure timeout (Liveness.h).
//
// 4. The queue to each observer, on whichever computer feeds it (the
//    sequencer or a member, ObserverFeed.cpp). An observer never holds
//    anyone back: it counts for no hold of (3), and one that does not keep
//    up is dropped instead of waited for: beyond kMaxObserverBacklog queued
//    (plus an allowance for the snapshot and the entries sent with it, until
//    it has taken them), or with data queued and nothing taken for
//    kObserverStallTime. A dropped observer finds the group again and takes
//    a fresh snapshot (Watching.cpp), so what it missed is not lost to it.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace vnet {

class Connection;
class GroupServices;
class GroupState;
class Sequencer;
class Watching;

// (1) Own data not yet sent above which schedule() answers that this
// computer is behind: about a second of a large simulation's positions.
constexpr size_t kMaxUnsentBytes = 8u << 20;
// ... and above which it refuses.
constexpr size_t kRefuseUnsentBytes = 4 * kMaxUnsentBytes;
// Scheduled bytes at which they are handed over, and the network thread is
// woken to take them, before the next process() call.
constexpr size_t kWakeBytes = 64u << 10;

// (2) Ordered data the application has not applied yet, above which the
// network thread stops reading. A frame of a process() call that blocks for
// seconds fits many times over.
constexpr size_t kMaxUndeliveredBytes = 64u << 20;
// Reading resumes as soon as the application has applied this much less
// than that, while process() is still applying: the sequencer counts a
// member whose connection takes nothing for kMemberProgressTime as stalled,
// and a member that applies steadily, however slowly, must not look so
// (a pause until half had been applied lasted as long as applying 32 MiB;
// reads now pause and resume about once per MiB applied).
constexpr size_t kResumeReadsBytes = kMaxUndeliveredBytes - (1u << 20);

// (3) Bytes queued for one member above which the sequencer drops it as
// lost: a member this far behind would only slow down or exhaust everyone
// else.
constexpr size_t kMaxMemberBacklog = 32u << 20;
// Bytes queued for a member that is still taking data, above which the
// sequencer stops reading submissions until it has caught up.
constexpr size_t kMemberCatchUpBacklog = 4u << 20;
constexpr auto kMemberProgressTime = std::chrono::milliseconds(500);
// (4) Bytes queued for an observer beyond its allowance at which it is
// dropped: a few seconds of a large group's stream. Observers never slow
// the members, so this is the only bound they meet.
constexpr size_t kMaxObserverBacklog = 8u << 20;
// An observer with data queued that has taken nothing for this long is
// dropped (a write of up to 1 MiB must complete meanwhile).
constexpr auto kObserverStallTime = std::chrono::seconds(3);
// How often a member catching up is looked at again.
constexpr auto kCatchUpCheck = std::chrono::milliseconds(1);
// The sequencer's own transactions ordered in one turn of the network
// thread, at most: an application that ignored SCHEDULED_BEHIND while the
// group held its writes back has up to kRefuseUnsentBytes waiting, which at
// once would push a member that has just caught up past kMaxMemberBacklog.
constexpr size_t kOwnSlice = kMemberCatchUpBacklog;

// The flags both threads read, kept in the Handover.
struct FlowSignals {
  // (1) Own bytes on the way to the sequencer (network thread's estimate).
  std::atomic<size_t> unsentOnWire{0};
  // (2) Bytes of deliveries not yet applied (queued, and in process()'s
  // hands).
  std::atomic<size_t> undeliveredBytes{0};
  // (2) The network thread does not read from the group.
  std::atomic<bool> readsPaused{false};
  // (2) The application's thread has asked the network thread to resume.
  std::atomic<bool> resumePosted{false};
  // (3) Set by the network thread of the computer that sequences the group
  // while a member catches up: its own transactions wait in
  // the outbox, as the members' submissions wait in their sockets.
  std::atomic<bool> holdOwn{false};
};

// The application's thread's decisions.
// (1) schedule() refuses a transaction with this much of its own unsent.
inline bool refusesUnsent(size_t unsent) { return unsent > kRefuseUnsentBytes; }
// (1), (2), (3) schedule() answers SCHEDULED_BEHIND.
inline bool scheduleIsBehind(size_t unsent, const FlowSignals &flow) {
  return unsent > kMaxUnsentBytes ||
         flow.undeliveredBytes.load() > kMaxUndeliveredBytes / 2 ||
         flow.holdOwn.load();
}
// (2) process() has applied enough that the network thread may read again,
// and nobody has asked it yet (true once per pause).
inline bool readsMayResume(FlowSignals &flow) {
  return flow.readsPaused.load() && flow.undeliveredBytes.load() < kResumeReadsBytes &&
         !flow.resumePosted.exchange(true);
}

// The network thread's side.
class FlowControl {
public:
  FlowControl(GroupServices &net, const GroupState &state, const Watching &watch,
              Sequencer &seq);
  ~FlowControl();

  // (2) An entry of bytes was handed to the application's thread; stops
  // reading when too much waits there.
  void delivered(size_t bytes);
  // (2) The application's thread has caught up.
  void resume();
  // Pauses or resumes reading: from everybody while the application's
  // thread is far behind (2), and from members and observers while a
  // member catches up (3); holds or releases the sequencer's own writes.
  void update();
  // (3) A member is catching up: the members' and observers' silence is
  // ours (their reads are paused).
  bool catchingUp() const { return membersCatchingUp; }
  // (3) More is queued for c than any member may have waiting.
  static bool overBacklog(const Connection &c);
  // (4) Why an observer with this much allowance must be dropped, or empty
  // when it keeps up.
  static std::string observerBehind(const Connection &c, size_t allowance,
                                    std::chrono::steady_clock::time_point now);

private:
  GroupServices &net;
  const GroupState &state;
  const Watching &watch;
  Sequencer &seq;
  bool membersCatchingUp = false;
  // While members catch up, reads and the sequencer's own writes resume
  // as soon as they have: the periodic tick alone would leave the group
  // idle for up to its period after a member has drained its backlog.
  asio::steady_timer catchUpTimer;
  bool catchUpArmed = false;
};

}  // namespace vnet
