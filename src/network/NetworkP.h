// Private state of the shared-scene layer, shared by its source files.
#pragma once

#include <Inventor/SbVec3f.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Connection.h"
#include "SbTransaction.h"
#include "SoDistributionGroup.h"

class SoField;

namespace vnet {

asio::io_context &ioContext();
int64_t simulatedLatencyMs();
bool verifyReads();
// Runs ready handlers without blocking.
void pollIo();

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

class SoDistributionGroupP : public vnet::ConnectionOwner {
public:
  using ConnectionPtr = std::shared_ptr<vnet::Connection>;
  using State = SoDistributionGroup::State;

  explicit SoDistributionGroupP(SoDistributionGroup *pub);
  ~SoDistributionGroupP() override;

  // ConnectionOwner
  void onFrame(vnet::Connection &connection,
               const vnet::FrameDecoder::Frame &frame) override;
  void onClosed(vnet::Connection &connection, const std::string &reason) override;

  State process();
  int connect(const SbInetAddr &address);
  int startListening(uint16_t port);
  SbInetAddr getListeningAddress() const;
  void deactivate();
  void disconnectAll(int timeoutMs, bool force);
  void closeListener();
  void schedule(SbTransactionP *t);
  // Socket work, heartbeats and silence checks; applies nothing.
  void pump();
  // Received messages that process() has not taken yet (held back by the
  // simulated latency, or arrived since the last call).
  int64_t waitingMessages() const { return int64_t(inbox.size()); }

  // Applies one ordered transaction; false when it was dropped.
  bool applyTransaction(uint64_t origin, uint32_t originIndex,
                        const uint8_t *data, size_t size);
  bool pendingVector(const SoField *field, SbVec3f &value);
  // Touches each batched container that process() wrote under, once.
  void notifyBatchedContainers();

  SoDistributionGroup *pub;
  State state = SoDistributionGroup::RUNNING;
  std::vector<SoNode *> dict;
  // Per dict entry: 1 where writes are applied without notification
  // (setBatchedNotify), and 1 where such a write happened since the last
  // notifyBatchedContainers(). Shorter than dict when the last are 0.
  std::vector<uint8_t> batchedNotify;
  std::vector<uint8_t> batchedWritten;

  // Transactions scheduled here, not yet handed on: [varint size][body]...
  std::vector<uint8_t> outbox;
  uint64_t outboxCount = 0;
  uint64_t scheduledCount = 0;  // own transactions scheduled
  uint64_t appliedOwnCount = 0; // own transactions applied here
  int64_t appliedRemoteWrites = 0; // field writes of other computers applied here
  struct Pending {
    SbVec3f value;
    uint64_t sequence;
  };
  std::unordered_map<const SoField *, Pending> pendingWrites;
  // Position in the group's order of the last transaction applied here
  // (the sequencer: ordered).
  uint64_t orderPosition = 0;

private:
  struct Incoming {
    ConnectionPtr connection;
    uint8_t type;
    bool closed;
    std::vector<uint8_t> payload;
    std::string reason;
    vnet::Clock::time_point due;
  };
  enum JoinResult { JOINED, REDIRECTED, FAILED, REFUSED };

  // The group's order as it reaches this computer, applied by process():
  // batches of transactions, member lists, and the end of the group.
  struct Ordered {
    enum Kind { BATCH, MEMBERS, ENDED } kind;
    std::shared_ptr<const std::vector<uint8_t>> data;  // BATCH
    size_t offset = 0, end = 0;       // unapplied part of the batch
    uint64_t runOrigin = 0;           // the run being applied
    uint32_t runRemaining = 0;
    bool countPositions = false;      // members count; the sequencer did
    std::vector<vnet::MemberRecord> records;  // MEMBERS
    uint32_t index = 0;
  };
  // Applies ordered entries until one commit callback has run, so the
  // application sees the effect of a callback before anything after it.
  // Returns true when the queue is empty.
  bool applyOrdered();
  bool applyBatchEntry(Ordered &entry);

  bool isSequencer() const { return !sequencer; }
  void handleAsSequencer(Incoming &in);
  void handleAsMember(Incoming &in);
  void handleHello(Incoming &in);
  void refuse(const ConnectionPtr &c, const std::string &why);
  void malformed(const ConnectionPtr &c, const std::string &why);
  void addToBatch(uint64_t origin, const uint8_t *tx, size_t size);
  void closeRun();
  void flushBatch();
  void submitOutbox();
  void applyOutboxLocally();
  bool readsStillHold(uint64_t origin, const uint8_t *tx, size_t size);
  void removeMember(uint64_t id);
  void broadcastMembers(const ConnectionPtr &skip);
  // The public list (computer, this computer's index) and, on members,
  // the list itself.
  void setMembers(const std::vector<vnet::MemberRecord> &records, uint32_t myIndex);
  void queueMembers();  // sequencer: its list takes effect in order
  void becomeAlone(State newState);
  JoinResult tryJoin(SbInetAddr &target);
  bool acceptCrossingJoin(const SbInetAddr &target, uint64_t myId,
                          vnet::Clock::time_point now);
  vnet::Buffer frame(vnet::FrameType type, const std::vector<uint8_t> &payload);
  void forget(vnet::Connection *c);
  std::string computerName(uint64_t id) const;

  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  SbInetAddr listeningAddress;
  void acceptNext();

  std::vector<ConnectionPtr> connections;  // every open connection
  ConnectionPtr sequencer;                 // set while a member of a group
  SbInetAddr sequencerAddress;
  std::vector<vnet::MemberRecord> members; // mirrors pub->computer
  std::vector<ConnectionPtr> memberConnections;  // sequencer: per member
  uint32_t thisIndex = 0;
  std::deque<Incoming> inbox;
  std::deque<Ordered> ordered;

  // Sequencer's batch under construction.
  std::vector<vnet::Buffer> batchFrames;
  std::vector<uint8_t> batchFrame;
  size_t batchFrameStart = 0;
  size_t runCountAt = 0;
  uint64_t runOrigin = 0;
  uint32_t runCount = 0;
  bool runOpen = false;
  // Sequencer, when reads are checked: where and by whom each field was
  // last written, keyed by its encoded address.
  struct LastWrite {
    uint64_t position;
    uint64_t origin;
  };
  std::unordered_map<std::string, LastWrite> lastWrites;
  std::vector<vnet::WriteView> checkWrites;
  std::vector<vnet::ReadView> checkReads;

public:
  // Scratch space of applyTransaction (FieldTransactions.cpp).
  std::vector<vnet::WriteView> scratchWrites;
  std::vector<SoField *> scratchFields;
  std::vector<SoField *> scratchParsed;
  SbTransaction *committedView = nullptr;
  bool callbackRan = false;  // set by applyTransaction
};
