// Liveness on the network thread; the rules are explained in Liveness.h.
#include "group/Liveness.h"

#include <algorithm>
#include <string>
#include <vector>

#include "group/Admission.h"
#include "group/Failover.h"
#include "group/FlowControl.h"
#include "group/Member.h"
#include "group/Membership.h"
#include "group/ObserverFeed.h"
#include "group/Sequencer.h"
#include "group/Watching.h"
#include "transport/Diagnostics.h"

namespace vnet {

Clock::duration Liveness::heartbeatInterval(Clock::duration timeout) {
  return std::min<Clock::duration>(
      std::max<Clock::duration>(timeout / 5, std::chrono::milliseconds(10)),
      std::chrono::seconds(1));
}

void Liveness::check(Clock::time_point now) {
  Clock::duration timeout = net.failureTimeout();
  Clock::duration heartbeat = heartbeatInterval(timeout);
  // A late tick means this thread was busy (a crowd of joiners, a long
  // turn): what the peers sent meanwhile may wait, read but not yet
  // handled, behind this tick, and what was queued for them may not have
  // been written. They are judged once that is done.
  bool late = lastCheck != Clock::time_point{} && now - lastCheck > heartbeat;
  lastCheck = now;
  bool paused = net.handover().flow.readsPaused.load();
  using ConnectionPtr = GroupServices::ConnectionPtr;
  std::vector<ConnectionPtr> all(net.connections());
  // Heartbeats first, so that whatever closing the others costs cannot
  // hold them back.
  for (const ConnectionPtr &c : all) {
    if (!c->isOpen()) continue;
    switch (Link::roleOf(*c)) {
    case Link::MEMBER:
    case Link::SEQUENCER:
    case Link::CANDIDATE:
    case Link::RECOVERING:
    case Link::OBSERVER:
    case Link::WATCHED:
      if (c->idle() && now - c->lastSend() > heartbeat)
        c->send(makeFrame(FRAME_HEARTBEAT, {}));
      break;
    default:
      break;
    }
  }
  for (const ConnectionPtr &c : all) {
    if (!c->isOpen()) continue;
    switch (Link::roleOf(*c)) {
    case Link::STRANGER:
      if (now - c->openedAt() > kGreetingTime)
        c->close(std::string(c->established() ? "no hello" : "no group handshake") +
                 " within " + seconds(kGreetingTime) + " s");
      break;
    case Link::DONE:
      // Closing: the peer has had its time to take what was queued and
      // close its side; what it sends meanwhile does not count.
      if (now - c->lastSend() > kGreetingTime) c->close("left");
      break;
    case Link::JOINING:
      break;  // the join's own deadline
    case Link::MEMBER:
    case Link::SEQUENCER:
    case Link::CANDIDATE:
    case Link::RECOVERING:
    case Link::OBSERVER:
    case Link::WATCHED: {
      bool followed = Link::roleOf(*c) == Link::MEMBER ||
                      Link::roleOf(*c) == Link::OBSERVER;
      // Not read from while members catch up: their silence is ours.
      if (!late && !paused && !(followed && flow.catchingUp()) &&
          now - c->lastReceive() > timeout) {
        c->close("silent for " + seconds(timeout) + " s");
        break;
      }
      // What it has not taken is judged on time too: this thread may
      // simply not have written it.
      if (!late && followed && c->queuedBytes() > 0 && now - c->oldestQueued() > timeout)
        c->close("it has not taken what was sent to it for " + seconds(timeout) + " s");
      break;
    }
    }
  }
}

}  // namespace vnet
