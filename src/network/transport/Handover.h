// Where the application's thread and the network thread meet: two bounded
// queues under one mutex, a few counters and flags that each side reads
// without the lock, and the flow-control signals (group/FlowControl.h,
// which explains every bound named here).
//
// Outgoing (written by the application's thread, taken by the network
// thread): this computer's transactions, encoded, with the per-origin
// sequence number of the first. schedule() gathers them without the lock
// and hands them on in chunks and at every process(). Its bound is
// kMaxUnsentBytes, told to the application by schedule(). On the computer
// that sequences the group they stay here while the group holds writes
// back for a slow member (FlowSignals::holdOwn).
//
// Delivered (written by the network thread, taken by process()): the group's
// order as it reaches this computer, plus notices. The network thread stops
// reading from the group while more than kMaxUndeliveredBytes wait here, so
// TCP slows the senders down instead of this queue growing.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "group/FlowControl.h"
#include "transport/Connection.h"
#include "wire/Wire.h"

namespace vnet {

struct Delivery {
  enum Kind {
    BATCH,    // ordered transactions: a BATCH frame's payload
    MEMBERS,  // a new member list, at its point of the order
    ENDED,    // this computer is no longer in the group
    NOTICE,   // outside the order: a joiner was refused here
    SNAPSHOT_REQUEST,  // an observer joined here: take a snapshot (tag:
                       // its serial), at this point of the order
    SNAPSHOT,  // observer: a part of the snapshot (data from offset), at
               // position; last tells the last part
    MEMBER_CHANGE  // computers that joined or left (changes), at position;
                   // data: the frame's payload, for a failover's replay
  } kind = BATCH;
  Buffer data;              // BATCH: bytes, the payload from offset to end
  size_t offset = 0, end = 0;
  uint64_t firstPosition = 0;  // BATCH: order position of its first
  std::vector<MemberRecord> records;  // MEMBERS
  MemberChanges changes;              // MEMBER_CHANGE
  uint32_t index = 0;
  uint64_t position = 0;    // MEMBERS: the order position it takes effect at
  uint64_t lastSubmitted = 0;  // ENDED: own transactions handed on so far
  bool joined = false;      // MEMBERS: this computer has just joined
  bool last = false;        // SNAPSHOT: the last part
  bool snapshotFollows = false;  // MEMBERS: an observer's list, a snapshot next
  bool snapshotList = false;  // MEMBERS: an observer's list at its snapshot
  std::string text;         // NOTICE, ENDED: what to tell
  uint8_t reason = 0;       // NOTICE: RefuseReason
  uint64_t tag = 0;         // NOTICE: the refused joiner's tag
  std::string why;          // NOTICE kNoticeGroupKey: the handshake's reason
  uint32_t count = 1;       // NOTICE kNoticeGroupKey: refusals it stands for
                            // (others of its reason held back before it)
  Clock::time_point due;    // held back until then (simulated latency)
  // process()'s progress through a BATCH.
  RunHeader run{};
  uint32_t runRemaining = 0;
  uint64_t nextPosition = 0;
  bool started = false;
  size_t bytes() const {
    return (data ? data->size() : 0) + 64 * (records.size() + changes.changes.size() + 1);
  }
};

class Handover {
public:
  std::mutex lock;
  // Outgoing.
  std::vector<uint8_t> outbox;  // [varint size][body]...
  // outbox.size(), for reading without the lock.
  std::atomic<size_t> outboxBytes{0};
  uint64_t outboxCount = 0;
  uint64_t outboxFirstSequence = 0;
  // The network thread's last taken outbox, emptied, for the application's
  // thread to gather into again (no fresh memory for every chunk).
  std::vector<uint8_t> spareOutbox;
  std::atomic<bool> wakePosted{false};
  // Delivered.
  std::deque<Delivery> delivered;
  // Deliveries not yet applied (here and in process()'s hands).
  std::atomic<int64_t> waitingDeliveries{0};
  // SNAPSHOT_REQUEST entries delivered and not yet served.
  std::atomic<int> snapshotsWanted{0};
  // Flow control's bounds, read by both threads.
  FlowSignals flow;
};

}  // namespace vnet
