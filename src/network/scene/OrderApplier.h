// Applying the group's order to the scene: BATCH entries a transaction at a
// time, each resolved in full before any field is set (a bad write drops
// the whole transaction on every computer alike), positions under a batched
// container quietly (QuietWrites.h), then its commit callback with the
// origin's computer index. After a callback the rest of the entry waits, so
// the application sees the callback's effect before anything ordered after
// it. Keeps where this computer stands in the order, and whether the
// group's closing callback has been applied here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/Wire.h"

class SbTransaction;
class SoDistributionGroup;
class SoField;
class SoNode;

namespace vnet {

class Outbox;
class QuietWrites;
class ResolvedAddresses;
struct Delivery;
struct JoinOutcome;

class OrderApplier {
public:
  // group: the public group (its computer list names origins, and a commit
  // callback gets it); dict: the registered containers.
  OrderApplier(SoDistributionGroup *group, const std::vector<SoNode *> &dict,
               QuietWrites &quiet, ResolvedAddresses &addresses, Outbox &outbox)
      : group(group), dict(dict), quiet(quiet), addresses(addresses), outbox(outbox) {}
  OrderApplier(const OrderApplier &) = delete;
  OrderApplier &operator=(const OrderApplier &) = delete;

  // Applies a BATCH entry from where it stopped; true when it is done,
  // false when it stopped after a commit callback or for stop().
  bool applyBatch(Delivery &entry);
  // A commit callback ran in the last applyBatch().
  bool ranCallback() const { return callbackRan; }
  // Inside a transaction (its callback included).
  bool applying() const { return applyingNow; }
  // Asked from inside a callback: the entry stops after it.
  void askToStop() { stopAsked = true; }
  bool takeStopAsked() {
    const bool was = stopAsked;
    stopAsked = false;
    return was;
  }

  // Position in the group's order of the last transaction applied here.
  uint64_t position() const { return orderPosition; }
  void setPosition(uint64_t position) { orderPosition = position; }
  // Field writes of other computers applied here since start.
  int64_t remoteWrites() const { return remoteWriteCount; }

  // The callback whose transaction closes admission (closeAdmissionOn()).
  void setClosingCallback(const std::string &name) { closingCallback = name; }
  // An observer joined: the group's closing callback and whether it had
  // closed admission where its snapshot is taken.
  void takeJoin(const JoinOutcome &outcome);
  // A transaction with the closing callback was applied here, or the group
  // had closed admission where this observer's snapshot was taken.
  bool admissionClosed() const { return admissionClosedHere; }
  // The members where the closing callback was applied, by id.
  const std::vector<uint64_t> &closedGroup() const { return closedGroupIds; }

private:
  // One ordered transaction; false when it was dropped.
  bool applyTransaction(uint64_t origin, uint32_t originIndex, const uint8_t *data,
                        size_t size);

  SoDistributionGroup *group;
  const std::vector<SoNode *> &dict;
  QuietWrites &quiet;
  ResolvedAddresses &addresses;
  Outbox &outbox;

  uint64_t orderPosition = 0;
  int64_t remoteWriteCount = 0;
  bool applyingNow = false;
  bool stopAsked = false;
  bool callbackRan = false;
  std::string closingCallback;  // closeAdmissionOn(), or the group's
  bool admissionClosedHere = false;
  std::vector<uint64_t> closedGroupIds;
  // Scratch space of applyTransaction.
  std::vector<WriteView> scratchWrites;
  std::vector<SoField *> scratchFields;
  std::vector<SoField *> scratchParsed;
  SbTransaction *committedView = nullptr;  // what a commit callback gets
};

}  // namespace vnet
