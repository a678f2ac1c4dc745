// Liveness: when a peer counts as lost, and the heartbeats that keep this
// computer from looking so.
//
// Every connection of the group (to members, the sequencer, observers, a
// successor during a failover) is looked at on each tick of the network
// thread. A peer that has sent nothing for the failure timeout is closed as
// silent, and what closes it is reported by the role that owned the
// connection (a member dropped, the sequencer lost, ...). Silence does not
// count while this side itself does not read (flow control's pauses,
// FlowControl.h): then the silence is ours. A member or observer that has
// not taken what was sent to it for the failure timeout is closed too, so a
// peer that takes nothing never holds the group. This side sends a
// heartbeat on every idle connection after a fifth of the failure timeout
// (at least 10 ms, at most a second), however rarely the application calls
// in; heartbeats go out before anything is closed. When this thread itself
// was held up for longer than a heartbeat (its tick came late), nobody is
// judged on that tick: what the peers sent meanwhile is read, and what was
// queued for them written, first. A connection that has not said hello within kGreetingTime is closed,
// and one that is closing after leaving is given the same time to take
// what was queued for it.
#pragma once

#include <chrono>
#include <cstddef>

#include "group/GroupServices.h"
#include "transport/Connection.h"

namespace vnet {

class FlowControl;

// Whatever the application sets, a computer is not declared lost after
// less silence than this: a busy machine or a long first render must not
// end a group.
constexpr auto kMinFailureTimeout = std::chrono::seconds(2);
// A connection must complete its hello within this time.
constexpr auto kGreetingTime = std::chrono::seconds(4);

class Liveness {
public:
  Liveness(GroupServices &net, const FlowControl &flow) : net(net), flow(flow) {}

  // Heartbeats and the limits above, on every connection; called on each
  // tick of the network thread.
  void check(Clock::time_point now);
  // How long an idle connection waits before a heartbeat.
  static Clock::duration heartbeatInterval(Clock::duration failureTimeout);

private:
  GroupServices &net;
  const FlowControl &flow;
  Clock::time_point lastCheck{};  // the previous tick's check
};

}  // namespace vnet
