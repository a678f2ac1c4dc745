// Liveness on the network thread; the rules are explained in Liveness.h.
#include "group/Liveness.h"

#include <algorithm>
#include <string>
#include <vector>

#include "group/GroupCore.h"
#include "transport/Diagnostics.h"

namespace vnet {

Clock::duration Liveness::heartbeatInterval(Clock::duration timeout) {
  return std::min<Clock::duration>(
      std::max<Clock::duration>(timeout / 5, std::chrono::milliseconds(10)),
      std::chrono::seconds(1));
}

void Liveness::check(Clock::time_point now) {
  Clock::duration timeout = core.failureTimeout();
  Clock::duration heartbeat = heartbeatInterval(timeout);
  bool paused = core.handover.flow.readsPaused.load();
  using ConnectionPtr = GroupCore::ConnectionPtr;
  for (const ConnectionPtr &c : std::vector<ConnectionPtr>(core.connections)) {
    if (!c->isOpen()) continue;
    switch (GroupCore::roleOf(*c)) {
    case GroupCore::STRANGER:
      if (now - c->openedAt() > kGreetingTime)
        c->close(std::string(c->established() ? "no hello" : "no group handshake") +
                 " within " + seconds(kGreetingTime) + " s");
      break;
    case GroupCore::DONE:
      // Closing: the peer has had its time to take what was queued and
      // close its side; what it sends meanwhile does not count.
      if (now - c->lastSend() > kGreetingTime) c->close("left");
      break;
    case GroupCore::JOINING:
      break;  // the join's own deadline
    case GroupCore::MEMBER:
    case GroupCore::SEQUENCER:
    case GroupCore::CANDIDATE:
    case GroupCore::RECOVERING:
    case GroupCore::OBSERVER:
    case GroupCore::WATCHED:
      // Not read from while members catch up: their silence is ours.
      if (!paused &&
          !((GroupCore::roleOf(*c) == GroupCore::MEMBER || GroupCore::roleOf(*c) == GroupCore::OBSERVER) && core.flow.catchingUp()) &&
          now - c->lastReceive() > timeout) {
        c->close("silent for " + seconds(timeout) + " s");
        break;
      }
      if ((GroupCore::roleOf(*c) == GroupCore::MEMBER || GroupCore::roleOf(*c) == GroupCore::OBSERVER) && c->queuedBytes() > 0 &&
          now - c->oldestQueued() > timeout) {
        c->close("it has not taken what was sent to it for " + seconds(timeout) + " s");
        break;
      }
      if (c->idle() && now - c->lastSend() > heartbeat)
        c->send(core.frame(FRAME_HEARTBEAT, {}));
      break;
    }
  }
}

}  // namespace vnet
