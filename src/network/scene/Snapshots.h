// Snapshots for observers, on the application's thread: taking one (every
// replicated field's value at one point of the order, with the member list
// of that point) for the network thread to send, serving the requests that
// wait in the order, and applying one on an observer before anything
// ordered after its point. Keeps whether this observer is caught up and the
// figures of the last snapshot taken or applied here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "transport/Connection.h"
#include "wire/Wire.h"

class SbInetAddr;
class SoField;
class SoNode;

namespace vnet {

class GroupCore;
class MemberView;
class QuietWrites;
class ReplicatedFields;
class ResolvedAddresses;
struct Delivery;

class Snapshots {
public:
  // dict: the registered containers; view: the member list, which a
  // snapshot carries as it holds where the snapshot is taken.
  Snapshots(const std::vector<SoNode *> &dict, QuietWrites &quiet,
            ResolvedAddresses &addresses, ReplicatedFields &replicated,
            const MemberView &view)
      : dict(dict), quiet(quiet), addresses(addresses), replicated(replicated), view(view) {}
  // The network side, which sends what is taken.
  void setCore(GroupCore *networkSide) { core = networkSide; }

  // Serves the snapshot requests waiting in queue where this thread stands
  // (position; listening: this computer's address, for its own record when
  // it is alone), each with the entries before it that are not applied
  // yet. Each request served is passed to finished and taken out of queue.
  void serve(std::deque<Delivery> &queue, uint64_t position, const SbInetAddr &listening,
             const std::function<void(const Delivery &)> &finished);
  // Serialises every replicated field at position into SNAPSHOT frames
  // and hands them to the network thread with the frames of replay.
  // taken: the frames of one taken at this same point, reused when not
  // empty, else filled.
  void take(uint64_t serial, uint64_t position, const SbInetAddr &listening,
            std::vector<Buffer> replay = {}, std::vector<Buffer> *taken = nullptr);
  // An observer: applies one part of a snapshot; true after its last part.
  bool apply(const Delivery &part);

  // An observer has applied a snapshot since awaitSnapshot().
  bool caughtUp() const { return caught; }
  void awaitSnapshot() { caught = false; }

  // The last snapshot taken or applied here.
  int64_t bytes() const { return lastBytes; }
  int64_t values() const { return lastValues; }
  int64_t micros() const { return lastMicros; }

private:
  const std::vector<SoNode *> &dict;
  QuietWrites &quiet;
  ResolvedAddresses &addresses;
  ReplicatedFields &replicated;
  const MemberView &view;
  GroupCore *core = nullptr;
  bool caught = false;
  bool inParts = false;  // parts of one are being applied
  int64_t lastBytes = 0, lastValues = 0, lastMicros = 0;
  std::vector<WriteView> scratchWrites;
  std::vector<SoField *> scratchFields;
};

}  // namespace vnet
