// Transactions: collected writes and a commit callback name, handed to the
// group by schedule(). Private records are recycled, since a running
// simulation schedules one transaction per particle and tick.
#include "SbTransaction.h"

#include <cstdio>
#include <string>

#include "scene/NetworkP.h"
#include "transport/Diagnostics.h"
#include "wire/PeerInput.h"
#include "SoNetwork.h"

namespace {
// No lock guards this list or the one below, so transactions must be created and destroyed on one
// thread.
std::vector<SbTransactionP *> &freeRecords() {
  static std::vector<SbTransactionP *> records;
  return records;
}
// Bounds each of the two lists separately; what is released beyond it goes back to the heap.
constexpr size_t kMaxFreeRecords = 4096;

std::vector<void *> &freeTransactions() {
  static std::vector<void *> blocks;
  return blocks;
}
}  // namespace

// Hands out raw memory, on which the constructor runs again. A derived class of another size goes
// to the heap, since a recycled block is only sure to hold an SbTransaction.
void *SbTransaction::operator new(std::size_t size) {
  std::vector<void *> &blocks = freeTransactions();
  if (size != sizeof(SbTransaction) || blocks.empty()) return ::operator new(size);
  void *memory = blocks.back();
  blocks.pop_back();
  return memory;
}

void SbTransaction::operator delete(void *memory) {
  if (!memory) return;
  std::vector<void *> &blocks = freeTransactions();
  if (blocks.size() < kMaxFreeRecords) blocks.push_back(memory);
  else ::operator delete(memory);
}

// Sets nothing but the group: a recycled record was already emptied by release().
SbTransactionP *SbTransactionP::acquire(SoDistributionGroup *group) {
  std::vector<SbTransactionP *> &records = freeRecords();
  SbTransactionP *p;
  if (records.empty()) {
    p = new SbTransactionP;
  } else {
    p = records.back();
    records.pop_back();
  }
  p->group = group;
  return p;
}

// Every field must be reset here, or the next transaction to get this record starts with leftovers
// of the last one.
void SbTransactionP::release(SbTransactionP *p) {
  p->group = nullptr;
  p->callback.clear();
  p->writes.clear();
  p->writeCount = 0;
  p->readCount = 0;
  p->reads.clear();
  p->vectorWrites.clear();
  std::vector<SbTransactionP *> &records = freeRecords();
  if (records.size() < kMaxFreeRecords) records.push_back(p);
  else delete p;
}

SbTransaction::SbTransaction()
    : pimpl(SbTransactionP::acquire(SoNetwork::getDefaultDistributionGroup())) {}

// A null group means the default group.
SbTransaction::SbTransaction(SoDistributionGroup *group)
    : pimpl(SbTransactionP::acquire(
          group ? group : SoNetwork::getDefaultDistributionGroup())) {}

SbTransaction::~SbTransaction() { SbTransactionP::release(pimpl); }

void SbTransaction::setCommitCallback(const SbName &name) {
  pimpl->callback = name.getString();
}

// Consumes the transaction on both paths, refused or not: it must come from new, and the caller
// must not touch it afterwards.
int SbTransaction::schedule() {
  // An empty name passes: the transaction then commits without a callback.
  if (!pimpl->callback.empty() && !vnet::isPlainName(pimpl->callback)) {
    // Peers refuse any other name (PeerInput.h).
    vnet::report("Transaction not scheduled: its commit callback name is not a plain name "
                 "of at most " + std::to_string(vnet::kMaxNameBytes) + " characters.");
    delete this;
    return NOT_SCHEDULED;
  }
  // The result is kept in a local because the destructor, run next, clears and recycles the
  // record.
  int result = pimpl->group->getPrivate()->outbox.schedule(pimpl);
  delete this;
  return result;
}

void SbTransaction::registerCallback(const SbName &name,
                                     SbTransactionCB *callback,
                                     void *userData) {
  // Noted for registration and removal alike; the flag is false when a null callback removes the
  // name.
  vnet::noteCallbackName(name.getString(), callback != nullptr);
  if (!callback) {
    vnet::callbackRegistry().erase(name.getString());
    return;
  }
  // Registering a name again replaces both its callback and its user data.
  vnet::callbackRegistry()[name.getString()] = {callback, userData};
}
