// The observers' feed: the side of the computer (the sequencer or a member)
// that feeds the observers watching its group, and the sequencer's choice
// of who feeds a new one (ObserverFeed.cpp explains it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "group/GroupServices.h"
#include "group/GroupState.h"
#include "transport/Connection.h"
#include "wire/Wire.h"

namespace vnet {

class Membership;
class Sequencer;
class Watching;

class ObserverFeed {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  ObserverFeed(GroupServices &net, const GroupState &state, Membership &membership,
               Sequencer &seq, const Watching &watch)
      : net(net), state(state), membership(membership), seq(seq), watch(watch) {}

  // An observer's hello: the sequencer sends it on to the member that
  // feeds the fewest observers (or feeds it itself); a member feeds any
  // observer that reaches it.
  void observerHello(const ConnectionPtr &c, const Hello &hello);
  void admitObserver(const ConnectionPtr &c, const Hello &hello);
  void handleFromObserver(const ConnectionPtr &c, uint8_t type,
                          const uint8_t *data, size_t size);
  // Sends a frame of the stream to every observer (held back for those
  // whose snapshot is still being taken): the sequencer what it orders, a
  // member what it receives. Drops those that do not keep up.
  void sendToObservers(const Buffer &f);
  // Drops the observers that do not keep up (periodically: one that takes
  // nothing is found even when nothing new is sent).
  void check(Clock::time_point now);
  void observerClosed(const ConnectionPtr &c);
  // Tells the observers that this computer no longer sequences the group
  // they watch, and lets them go.
  void releaseObservers();
  // The application's thread has taken the snapshot asked for by serial.
  void snapshotReady(uint64_t serial, std::vector<Buffer> parts);
  bool empty() const { return observers.empty(); }

  struct Watcher {
    ConnectionPtr connection;
    uint64_t serial;            // of the snapshot asked for it
    bool waiting = true;        // for that snapshot: the stream is held
    std::vector<Buffer> held;
    size_t heldBytes = 0;
    // Bytes of the snapshot and the entries sent with it: the observer may
    // have this much more waiting until it has taken them (FlowControl.h).
    size_t allowance = 0;
  };
  // The observers this computer feeds.
  const std::vector<Watcher> &watchers() const { return observers; }

private:
  void drop(const ConnectionPtr &c, const std::string &why);

  GroupServices &net;
  const GroupState &state;
  Membership &membership;
  Sequencer &seq;
  const Watching &watch;
  std::vector<Watcher> observers;
  uint64_t snapshotSerial = 0;
  // The sequencer: observers sent on to each member (by id) so far.
  std::unordered_map<uint64_t, size_t> sentOn;
};

}  // namespace vnet
