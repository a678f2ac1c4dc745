// The shared-scene layer on the application's thread: its process-wide
// hooks, a transaction's record, and SoDistributionGroupP, which wires the
// group's roles on this thread together. The network side is GroupCore
// (GroupCore.h), on the network thread; the two meet in the Handover.
#pragma once

#include <Inventor/SbString.h>
#include <Inventor/SbVec3f.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "group/GroupCore.h"
#include "scene/MemberView.h"
#include "scene/OrderApplier.h"
#include "scene/Outbox.h"
#include "scene/QuietWrites.h"
#include "scene/ReplicatedFields.h"
#include "scene/ResolvedAddresses.h"
#include "scene/Snapshots.h"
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

// The group on this thread, by role, each role a class that owns its state:
//   Outbox            own transactions: scheduling, the handover's outbox,
//                     their sequence numbers and pending writes
//   OrderApplier      applying the group's order to the scene, where this
//                     computer stands in it
//   MemberView        the member list and the changes reported
//   Snapshots         snapshots for observers, taken and applied
//   ResolvedAddresses the resolved-address cache under batched containers
//   ReplicatedFields  which fields a snapshot carries
//   QuietWrites       what is written without notification
// This class keeps what they share (the registered containers, the
// handover, the network side) and the wiring: the public calls, process()
// handing each delivered entry to its role, joining and leaving.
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
  // Ordered entries received and not yet applied by process() (held back by
  // the simulated latency, or arrived since the last call).
  int64_t waitingMessages() const { return handover.waitingDeliveries.load(); }
  // The counters of this group that tnGet() reads (SoNetwork.h); 0 for
  // the others.
  int64_t statistic(SoNetworkCounter counter) const;

  SoDistributionGroup *pub;
  State state = SoDistributionGroup::RUNNING;
  // The registered containers (appendToDict()), by index; each referenced.
  std::vector<SoNode *> dict;
  vnet::QuietWrites quiet;

  vnet::Handover handover;
  vnet::CoreSettings settings;
  std::unique_ptr<vnet::GroupCore> core;
  // What the last connect() met.
  vnet::JoinOutcome lastJoin;

  // The roles; in this order, since each takes those before it.
  vnet::MemberView view;
  vnet::ReplicatedFields replicated;
  vnet::ResolvedAddresses addresses;
  vnet::Outbox outbox;
  vnet::OrderApplier applier;
  vnet::Snapshots snapshots;

private:
  // Applies due entries until one commit callback has run, so the
  // application sees the effect of a callback before anything after it.
  void applyDelivered();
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
  std::deque<vnet::Delivery> queue;  // taken from the handover, in order
};
