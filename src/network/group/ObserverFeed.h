// The observers' feed: the sequencer's side of the observers that watch its
// group (ObserverFeed.cpp explains it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "transport/Connection.h"
#include "wire/Wire.h"

namespace vnet {

class GroupCore;

class ObserverFeed {
public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  explicit ObserverFeed(GroupCore &core) : core(core) {}

  // An observer's hello, at the sequencer.
  void admitObserver(const ConnectionPtr &c, const Hello &hello);
  void handleFromObserver(const ConnectionPtr &c, uint8_t type,
                          const uint8_t *data, size_t size);
  // Sends a frame of the stream to every observer (held back for those
  // whose snapshot is still being taken).
  void sendToObservers(const Buffer &f);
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
    // have this much more waiting than a member (FlowControl.h).
    size_t allowance = 0;
  };
  std::vector<Watcher> observers;

private:
  GroupCore &core;
  uint64_t snapshotSerial = 0;
};

}  // namespace vnet
