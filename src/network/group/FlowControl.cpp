// The network thread's side of flow control; the scheme is explained in
// FlowControl.h.
#include "group/FlowControl.h"

#include "group/GroupCore.h"
#include "transport/Diagnostics.h"
#include "transport/NetworkThread.h"

namespace vnet {

FlowControl::FlowControl(GroupCore &c) : core(c), catchUpTimer(c.thread.io()) {}

FlowControl::~FlowControl() { catchUpTimer.cancel(); }

bool FlowControl::overBacklog(const Connection &c) {
  return c.queuedBytes() > kMaxMemberBacklog;
}

std::string FlowControl::observerBehind(const Connection &c, size_t allowance,
                                        Clock::time_point now) {
  if (c.queuedBytes() > kMaxObserverBacklog + allowance)
    return "more than " + std::to_string((kMaxObserverBacklog + allowance) >> 20) +
           " MiB wait to be sent to it";
  if (c.queuedBytes() > 0 && now - c.lastSend() > kObserverStallTime &&
      now - c.oldestQueued() > kObserverStallTime)
    return "it has taken nothing for " + seconds(kObserverStallTime) + " s";
  return {};
}

void FlowControl::delivered(size_t bytes) {
  Handover &handover = core.handover;
  if ((handover.flow.undeliveredBytes += bytes) > kMaxUndeliveredBytes &&
      !handover.flow.readsPaused.exchange(true)) {
    // The application's thread is far behind: stop taking more from the
    // group until it has caught up (resume).
    update();
  }
}

void FlowControl::resume() {
  Handover &handover = core.handover;
  handover.flow.resumePosted = false;
  if (!handover.flow.readsPaused.exchange(false)) return;
  update();
}

void FlowControl::update() {
  using Role = GroupCore::Role;
  Handover &handover = core.handover;
  Clock::time_point now = Clock::now();
  membersCatchingUp = false;
  for (size_t i = 1; i < core.memberConnections.size(); ++i) {
    const GroupCore::ConnectionPtr &m = core.memberConnections[i];
    if (m->queuedBytes() > kMemberCatchUpBacklog &&
        now - m->lastSend() < kMemberProgressTime)
      membersCatchingUp = true;
  }
  // Observers hold nobody back (4): ObserverFeed drops a slow one.
  // The sequencer's own writes wait like the members' submissions; when
  // the hold ends, what waited is taken at once.
  const bool holdOwn = membersCatchingUp && core.isSequencer() && !core.watch.watching;
  if (handover.flow.holdOwn.exchange(holdOwn) && !holdOwn) {
    GroupCore *c = &core;
    core.life.post([c] { c->takeOutgoing(); });
  }
  if (membersCatchingUp && !catchUpArmed) {
    catchUpArmed = true;
    catchUpTimer.expires_after(kCatchUpCheck);
    catchUpTimer.async_wait(core.life.guard([this](const asio::error_code &ec) {
      if (ec) return;
      catchUpArmed = false;
      update();
    }));
  }
  bool appBehind = handover.flow.readsPaused.load();
  for (const GroupCore::ConnectionPtr &c : core.connections) {
    Role r = GroupCore::roleOf(*c);
    bool pause = ((r == GroupCore::SEQUENCER || r == GroupCore::WATCHED) && appBehind) ||
                 ((r == GroupCore::MEMBER || r == GroupCore::OBSERVER) &&
                  (appBehind || membersCatchingUp));
    if (pause) c->pauseReading();
    else if (r == GroupCore::SEQUENCER || r == GroupCore::MEMBER ||
             r == GroupCore::WATCHED || r == GroupCore::OBSERVER)
      c->resumeReading();
  }
}

}  // namespace vnet
