// Private state of the shared-scene layer on the application's thread,
// shared by its source files. The network side is GroupCore (GroupCore.h),
// on the network thread; the two meet in the Handover.
#pragma once

#include <Inventor/SbString.h>
#include <Inventor/SbVec3f.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "group/GroupCore.h"
#include "scene/MemberView.h"
#include "scene/QuietWrites.h"
#include "transport/Handover.h"
#include "SbTransaction.h"
#include "SoDistributionGroup.h"
#include "SoNetwork.h"

class SoField;

namespace vnet {

class NetworkThread;
NetworkThread &networkThread();
int64_t simulatedLatencyMs();
bool verifyReads();

struct CallbackEntry {
  SbTransactionCB *callback;
  void *userData;
};
std::unordered_map<std::string, CallbackEntry> &callbackRegistry();

}  // namespace vnet

class SbTransactionP {
public:
  static SbTransactionP *acquire(SoDistributionGroup *group);
  static void release(SbTransactionP *p);
  static void destroy(SbTransaction *t) { delete t; }

  SoDistributionGroup *group = nullptr;
  std::string callback;
  std::vector<uint8_t> writes;  // encoded writes, in order
  uint32_t writeCount = 0;
  uint32_t readCount = 0;       // recorded reads
  std::vector<uint8_t> reads;   // encoded reads, when they are checked
  // Vector writes, for this computer's view before they are applied.
  std::vector<std::pair<const SoField *, SbVec3f>> vectorWrites;
};

namespace vnet {
// The values a decoded write carries: VALUE_VEC3F bit for bit, and the
// strings of a VALUE_MFSTRING write.
SbVec3f vectorOf(const WriteView &w);
std::vector<SbString> stringsOf(const WriteView &w);
}  // namespace vnet

class SoDistributionGroupP {
public:
  using State = SoDistributionGroup::State;

  explicit SoDistributionGroupP(SoDistributionGroup *pub);
  ~SoDistributionGroupP();

  State process();
  int connect(const SbInetAddr &address);
  int startListening(uint16_t port);
  SbInetAddr getListeningAddress() const { return listeningAddress; }
  void deactivate();
  void disconnectAll(int timeoutMs, bool force);
  void closeListener();
  int schedule(SbTransactionP *t);
  // Moves what schedule() gathered into the handover.
  void handOverStaged();
  // Ordered entries received and not yet applied by process() (held back by
  // the simulated latency, or arrived since the last call).
  int64_t waitingMessages() const { return handover.waitingDeliveries.load(); }
  // The counters of this group that tnGet() reads (SoNetwork.h); 0 for
  // the others.
  int64_t statistic(SoNetworkCounter counter) const;

  // Applies one ordered transaction; false when it was dropped
  // (Applying.cpp).
  bool applyTransaction(uint64_t origin, uint32_t originIndex,
                        const uint8_t *data, size_t size);
  // Applies a transaction that is one vector write at an address resolved
  // under a batched container, without decoding it in full; false when it
  // is not one (applyTransaction() then takes it).
  bool applyCachedVector(bool own, const uint8_t *data, size_t size);
  bool pendingVector(const SoField *field, SbVec3f &value);
  // Notes the fields applyTransaction() has just written (scratchWrites,
  // scratchFields) as replicated (Snapshot.cpp).
  void noteReplicated();
  // Serialises every replicated field at this point of the order into
  // SNAPSHOT frames and hands them to the network thread with the frames
  // of replay (a sequencer, for an observer that joined).
  // taken: the frames of one taken at this same point, reused when not
  // empty, else filled.
  void takeSnapshot(uint64_t serial, std::vector<vnet::Buffer> replay = {},
                    std::vector<vnet::Buffer> *taken = nullptr);
  // Serves the snapshot requests waiting in the queue where this thread
  // stands, each with the entries before it that are not applied yet.
  void serveSnapshots();
  // An observer: applies one part of a snapshot.
  void applySnapshot(const vnet::Delivery &part);

  SoDistributionGroup *pub;
  State state = SoDistributionGroup::RUNNING;
  std::vector<SoNode *> dict;
  // The containers whose positions are written without notification
  // (setBatchedNotify), and those written under since process() began.
  vnet::QuietWrites quiet;

  // Addresses resolved under a batched container, so a write there is a
  // lookup instead of a walk through scattered nodes (ResolvedAddresses.cpp).
  // One entry per first path step (a particle), holding the last address
  // resolved below it; each entry keeps a reference to the field's node.
  // A container's entries go when the structure below it changes, which
  // its sensor hears.
  struct ResolvedAddress {
    SoField *field = nullptr;  // null: empty
    SoNode *node = nullptr;    // owns field; referenced
    uint8_t length = 0;        // of the encoded address
    bool vector = false;       // field is an SoSFVec3f
    bool noted = false;        // field is among the replicated ones, noted
                               // here instead of in replicated
    char bytes[45];            // the encoded address
  };
  static constexpr size_t kMaxCachedAddress = sizeof(ResolvedAddress::bytes);
  struct StructureWatch {
    SoDistributionGroupP *owner;
    size_t container;
    SoNodeSensor sensor;  // immediate, on the container
  };
  struct AddressCache {
    std::vector<ResolvedAddress> byFirstStep;
    std::unique_ptr<StructureWatch> watch;  // null: nothing is cached
  };
  std::vector<AddressCache> addressCaches;  // per dict entry; shorter at the end
  SoField *cachedField(const vnet::WriteView &w, bool &vector);
  ResolvedAddress *cachedEntry(const vnet::WriteView &w);
  void cacheField(const vnet::WriteView &w, SoField *field, SoNode *node);
  void dropAddressCache(size_t container);
  // A field written at a resolved address is noted as replicated in its
  // entry (no allocation per field); keepNoted() moves the note into
  // replicated when the entry goes or takes another address.
  void noteInEntry(ResolvedAddress &entry);
  void keepNoted(ResolvedAddress &entry);
  void watchStructure(size_t container, bool on);
  static void structureChanged(void *data, SoSensor *sensor);

  uint64_t scheduledCount = 0;   // own transactions scheduled (= sequence)
  // Own transactions up to this sequence number are applied here, or will
  // never be (the group ended before they came back).
  uint64_t appliedOwnCount = 0;
  int64_t appliedRemoteWrites = 0; // field writes of other computers applied here
  struct Pending {
    SbVec3f value;
    uint64_t sequence;
  };
  // This computer's latest scheduled vector write per field. A simulation
  // writes every particle's field once per tick and reads it back between:
  // an open-addressed table, with no allocation per write.
  class PendingTable {
  public:
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    void set(const SoField *field, const SbVec3f &value, uint64_t sequence);
    const Pending *find(const SoField *field) const;
    // Keeps only the entries with a sequence number above applied.
    void dropApplied(uint64_t applied);

  private:
    struct Slot {
      const SoField *field = nullptr;  // null: free
      Pending pending;
    };
    size_t slotOf(const SoField *field) const {
      // By address, mixed only per MiB: a simulation writes its fields in
      // the order it made their nodes, which is their order in memory, so
      // it walks the table forwards instead of missing the cache at every
      // write; each MiB is shifted by a scattered amount, so that nodes
      // made at regular distances do not pile up where the addresses wrap.
      const uintptr_t address = reinterpret_cast<uintptr_t>(field);
      const uint64_t window = uint64_t(address >> 20) * 0x9e3779b97f4a7c15ull;
      return (size_t(address >> 4) + size_t(window >> 32)) & (slots.size() - 1);
    }
    void grow(size_t capacity);
    std::vector<Slot> slots;
    size_t count = 0;
  };
  PendingTable pendingWrites;
  // Drops the entries of pendingWrites that are applied, once the table
  // has doubled since the last sweep.
  void sweepPendingWrites();
  static constexpr size_t kMinPendingSweep = 4096;
  size_t pendingSweepSize = kMinPendingSweep;
  // Position in the group's order of the last transaction applied here.
  uint64_t orderPosition = 0;

  vnet::Handover handover;
  vnet::CoreSettings settings;
  std::unique_ptr<vnet::GroupCore> core;

  // What the last connect() met.
  vnet::JoinOutcome lastJoin;
  // The member list, mirrored in pub->computer, and the changes reported.
  vnet::MemberView view;

  // Observers.
  bool caughtUp = false;  // a snapshot has been applied
  // A transaction with the closing callback was applied here, or the group
  // had closed admission where this observer's snapshot was taken.
  bool admissionClosedHere = false;
  // The members where the closing callback was applied, by id.
  std::vector<uint64_t> closedGroupIds;
  std::string closingCallback;  // closeAdmissionOn(), or the group's
  // Every field that an applied transaction has written, with its encoded
  // address (container, path, field name), unless its resolved address
  // notes it (ResolvedAddress::noted). The pointer is only a quick key: a
  // snapshot finds each field again by its address.
  std::unordered_map<const SoField *, std::string> replicated;
  // The last snapshot taken or applied here (SoNetworkCounter::SNAPSHOT_...).
  int64_t snapshotBytes = 0, snapshotValues = 0, snapshotMicros = 0;
  bool snapshotInParts = false;  // parts of one are being applied

private:
  // Applies due entries until one commit callback has run, so the
  // application sees the effect of a callback before anything after it.
  void applyDelivered();
  // Applies the front BATCH from where it stopped; true when it is done.
  bool applyBatch(vnet::Delivery &entry);
  void finished(const vnet::Delivery &entry);
  void dropDelivered();
  // A MEMBERS entry.
  void applyMembers(const vnet::Delivery &entry);
  void becomeAlone(State newState);
  void syncSettings();
  // Lets the network thread read from the group again once this thread
  // has caught up.
  void resumeIfCaughtUp();

  SbInetAddr listeningAddress;
  // Scheduled transactions not yet in the handover, as the outbox holds
  // them, and the sequence number of the first.
  std::vector<uint8_t> staged;
  uint64_t stagedCount = 0;
  uint64_t stagedFirst = 0;
  std::deque<vnet::Delivery> queue;  // taken from the handover, in order
  bool handedOver = false;   // own transactions scheduled since process()
  bool applying = false;     // inside applyTransaction (and its callback)
  bool deactivateRequested = false;

public:
  // Scratch space of applyTransaction (Applying.cpp).
  std::vector<vnet::WriteView> scratchWrites;
  std::vector<SoField *> scratchFields;
  std::vector<SoField *> scratchParsed;
  SbTransaction *committedView = nullptr;
  bool callbackRan = false;  // set by applyTransaction
};
