// This computer's own transactions on their way out: schedule() encodes
// each into the staged bytes without a lock and answers by flow control;
// the staged bytes go into the Handover's outbox a chunk at a time and at
// every process(). Keeps the sequence numbers of own transactions (how many
// were scheduled, up to which they are applied here) and, by them, the
// pending own writes that getCveValue() shows until they are applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene/PendingWrites.h"

class SbTransactionP;
class SbVec3f;
class SoField;

namespace vnet {

class GroupCore;
class Handover;

class Outbox {
public:
  explicit Outbox(Handover &handover) : handover(handover) {}
  // The network side, woken when much waits in the outbox.
  void setCore(GroupCore *networkSide) { core = networkSide; }

  // An SbTransaction answer: SCHEDULED, SCHEDULED_BEHIND or NOT_SCHEDULED.
  int schedule(SbTransactionP *t);
  // Moves what schedule() gathered into the handover.
  void handOver();
  // Whether own transactions were scheduled since the last call.
  bool takeScheduled() {
    const bool was = scheduled;
    scheduled = false;
    return was;
  }
  // Own transactions up to sequence are applied here, or never will be
  // (the group ended or this computer left before they came back).
  void appliedUpTo(uint64_t sequence) {
    if (sequence > appliedOwn) appliedOwn = sequence;
  }
  // This computer's latest write of field while it is not applied yet.
  bool pendingVector(const SoField *field, SbVec3f &value) const {
    return pending.find(field, appliedOwn, value);
  }
  // At the end of process(): drops pending writes that are applied.
  void sweep() { pending.sweep(appliedOwn); }

private:
  Handover &handover;
  GroupCore *core = nullptr;
  // Scheduled transactions not yet in the handover, as the outbox holds
  // them, how many, and the sequence number of the first.
  std::vector<uint8_t> staged;
  uint64_t stagedCount = 0;
  uint64_t stagedFirst = 0;
  uint64_t scheduledCount = 0;  // own transactions scheduled (= sequence)
  uint64_t appliedOwn = 0;      // see appliedUpTo()
  bool scheduled = false;       // since takeScheduled()
  PendingWrites pending;
};

}  // namespace vnet
