// A set of field writes that the whole group applies together, in one order
// shared by every computer, followed by an optional named commit callback.
#pragma once

#include <Inventor/SbName.h>

#include <cstddef>

class SoDistributionGroup;
class SbTransactionP;

class SbTransaction;
// Runs on every computer when a transaction with this callback's name
// commits: (committed transaction, the same, user data, the committing
// computer's index in the group).
typedef void SbTransactionCB(SbTransaction *transaction,
                             SbTransaction *committed, void *userData,
                             unsigned int computerIndex);

class SbTransaction {
public:
  SbTransaction();  // for the default distribution group
  explicit SbTransaction(SoDistributionGroup *group);

  void setCommitCallback(const SbName &name);

  enum ScheduleResult {
    NOT_SCHEDULED = 0,  // refused with a line: too large, or this computer
                        // has far too much unsent (it is dropped)
    SCHEDULED = 1,
    // Scheduled, but this computer's unsent transactions have passed their
    // bound, or it is far behind applying the group's order: hold back
    // what can wait (the next positions) until the answer is SCHEDULED
    // again.
    SCHEDULED_BEHIND = 2
  };
  // Hands the transaction to the layer, which owns and deletes it from now
  // on (whatever the answer).
  int schedule();

  static void registerCallback(const SbName &name, SbTransactionCB *callback,
                               void *userData = nullptr);

  SbTransactionP *getPrivate() const { return pimpl; }

  // A simulation makes and hands over thousands of transactions per tick:
  // their memory is recycled, like their private records.
  static void *operator new(std::size_t size);
  static void operator delete(void *memory);

private:
  friend class SbTransactionP;
  ~SbTransaction();
  SbTransaction(const SbTransaction &) = delete;
  SbTransaction &operator=(const SbTransaction &) = delete;

  SbTransactionP *pimpl;
};
