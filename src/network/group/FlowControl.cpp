// The network thread's side of flow control; the scheme is explained in
// FlowControl.h.
#include "group/FlowControl.h"

#include "group/Admission.h"
#include "group/Failover.h"
#include "group/Liveness.h"
#include "group/Member.h"
#include "group/Membership.h"
#include "group/ObserverFeed.h"
#include "group/Sequencer.h"
#include "group/Watching.h"
#include "transport/Diagnostics.h"
#include "transport/NetworkThread.h"

namespace vnet {

FlowControl::FlowControl(GroupServices &net, const GroupState &state, const Watching &watch,
                         Sequencer &seq)
    : net(net), state(state), watch(watch), seq(seq), catchUpTimer(net.io()) {}

// A wait still pending ends with an error code, on which the handler in update returns at once.
FlowControl::~FlowControl() { catchUpTimer.cancel(); }

bool FlowControl::overBacklog(const Connection &c) {
  return c.queuedBytes() > kMaxMemberBacklog;
}

// An empty result means the observer keeps up; otherwise it is the reason to give. The allowance
// raises both the limit and the figure in the text, which is rounded down to whole MiB.
std::string FlowControl::observerBehind(const Connection &c, size_t allowance,
                                        Clock::time_point now) {
  if (c.queuedBytes() > kMaxObserverBacklog + allowance)
    return "more than " + std::to_string((kMaxObserverBacklog + allowance) >> 20) +
           " MiB wait to be sent to it";
  // Both times must be old. An idle connection has an old last send when something is first
  // queued, and a long queue that drains steadily has an old first entry.
  if (c.queuedBytes() > 0 && now - c.lastSend() > kObserverStallTime &&
      now - c.oldestQueued() > kObserverStallTime)
    return "it has taken nothing for " + seconds(kObserverStallTime) + " s";
  return {};
}

// The exchange lets only the call that first crosses the limit run update; later ones just add
// their bytes.
void FlowControl::delivered(size_t bytes) {
  Handover &handover = net.handover();
  if ((handover.flow.undeliveredBytes += bytes) > kMaxUndeliveredBytes &&
      !handover.flow.readsPaused.exchange(true)) {
    // The application's thread is far behind: stop taking more from the
    // group until it has caught up (resume).
    update();
  }
}

// resumePosted is cleared even when reading was not paused. Only the call that really ends a pause
// goes on to update.
void FlowControl::resume() {
  Handover &handover = net.handover();
  handover.flow.resumePosted = false;
  if (!handover.flow.readsPaused.exchange(false)) return;
  update();
}

// Works everything out afresh from the current backlogs and flags, so it can be called again at
// any time.
void FlowControl::update() {
  using Role = Link::Role;
  Handover &handover = net.handover();
  Clock::time_point now = Clock::now();
  membersCatchingUp = false;
  const std::vector<GroupServices::ConnectionPtr> &links = state.memberLinks();
  for (size_t i = 1; i < links.size(); ++i) {
    const GroupServices::ConnectionPtr &m = links[i];
    // A large backlog holds the others back only while it still moves. A member that has taken
    // nothing for kMemberProgressTime stops counting, so it cannot stall the group.
    if (m->queuedBytes() > kMemberCatchUpBacklog &&
        now - m->lastSend() < kMemberProgressTime)
      membersCatchingUp = true;
  }
  // Observers hold nobody back (4): ObserverFeed drops a slow one.
  // The sequencer's own writes wait like the members' submissions; when
  // the hold ends, what waited is taken at once.
  const bool holdOwn = membersCatchingUp && net.isSequencer() && !watch.watching();
  // exchange returns the former value, so takeOutgoing is posted once, when a hold ends, and not
  // on each update without one.
  if (handover.flow.holdOwn.exchange(holdOwn) && !holdOwn) {
    Sequencer *s = &seq;
    net.post([s] { s->takeOutgoing(); });
  }
  // At most one wait is pending. The flag is cleared before the repeated update so that it can arm
  // the next one; the checks end by themselves once no member is catching up.
  if (membersCatchingUp && !catchUpArmed) {
    catchUpArmed = true;
    catchUpTimer.expires_after(kCatchUpCheck);
    catchUpTimer.async_wait(net.lifeline().guard([this](const asio::error_code &ec) {
      if (ec) return;
      catchUpArmed = false;
      update();
    }));
  }
  bool appBehind = handover.flow.readsPaused.load();
  for (const GroupServices::ConnectionPtr &c : net.connections()) {
    Role r = Link::roleOf(*c);
    // A late application pauses all four roles. Members catching up pause only the links that
    // bring in submissions, so the stream from a sequencer or a watched computer is still read.
    bool pause = ((r == Link::SEQUENCER || r == Link::WATCHED) && appBehind) ||
                 ((r == Link::MEMBER || r == Link::OBSERVER) &&
                  (appBehind || membersCatchingUp));
    // Connections in other roles are neither paused nor resumed here.
    if (pause) c->pauseReading();
    else if (r == Link::SEQUENCER || r == Link::MEMBER ||
             r == Link::WATCHED || r == Link::OBSERVER)
      c->resumeReading();
  }
}

}  // namespace vnet
