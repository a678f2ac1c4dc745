// The shared-scene network layer: process-wide set-up, the default
// distribution group, shutdown and the counters.
#pragma once

#include <cstdint>

#include "FieldTransactions.h"
#include "SbInetAddr.h"
#include "SbTransaction.h"
#include "SoComputer.h"
#include "SoDistributionGroup.h"

class SoNetwork {
public:
  // Idempotent. Reads CVE_VERIFY_TRANSACTION_EXECUTION from the environment.
  // Returns non-zero on success.
  static int init();
  static SoDistributionGroup *getDefaultDistributionGroup();
  static SoComputer *getThisComputer();

  // Pauses for ms milliseconds. The layer's socket work goes on in its own
  // thread meanwhile; transactions are still applied only by process().
  static void sleep(int ms);

  // For a main loop with nothing else to do until the group brings
  // something: waits until an ordered entry or a notice arrives for the
  // default group, wakeUp() is called, or ms milliseconds have passed.
  // Returns at once while the group has something waiting for process()
  // (ordered entries or notices not yet applied, a snapshot asked for).
  static void waitForNews(int ms);
  // Ends the current waitForNews(), or the next one when none waits.
  // Callable from any thread (a server's, for example).
  static void wakeUp();

  // First call (timeoutMs > 0, force 0): flushes what is queued and closes
  // every connection gracefully within timeoutMs. (0, 1): closes at once.
  static void disconnectAllComputers(int timeoutMs, int force);
  static void closeAllListeners();

private:
  SoNetwork() = delete;
};

// Counters and settings:
//   tnGet(32, 0)  open connections
//   tnGet(35, 0)  bytes sent since start
//   tnGet(36, 0)  bytes received since start
//   tnGet(37, 0)  received entries of the order not yet applied by
//                 process() (for example held back by the simulated latency)
//   tnGet(38, 0)  field writes of other computers' transactions applied
//                 here since start
//   tnGet(39, 0)  bytes of the group's order received and not yet applied
//   tnGet(40, 0)  1 while the layer has stopped reading from the group
//                 because too much of it waits to be applied
//   tnGet(41, 0)  bytes of the last snapshot for an observer taken here
//                 (as sent) or applied here (an observer)
//   tnGet(42, 0)  field values in it
//   tnGet(43, 0)  processor time in microseconds that this computer's
//                 application thread spent taking or applying it
//   tnSet(21, 0, ms)  hold back delivery of incoming messages by ms
//                     (simulated latency); tnGet(21, 0) reads it back
// Other values read as 0 and are ignored when set.
int64_t tnGet(int what, int index);
void tnSet(int what, int index, int64_t value);

// The same counters and setting by name: tnGet(SoNetworkCounter::BYTES_SENT)
// reads what tnGet(35, 0) reads, and a name that is not a counter does not
// compile.
enum class SoNetworkCounter : int {
  SIMULATED_LATENCY = 21,     // the setting tnSet() writes, in ms
  OPEN_CONNECTIONS = 32,
  BYTES_SENT = 35,
  BYTES_RECEIVED = 36,
  WAITING_ENTRIES = 37,       // of the order, not yet applied by process()
  REMOTE_WRITES_APPLIED = 38,
  WAITING_BYTES = 39,         // of the order, not yet applied
  READS_PAUSED = 40,
  SNAPSHOT_BYTES = 41,
  SNAPSHOT_VALUES = 42,
  SNAPSHOT_MICROS = 43
};
int64_t tnGet(SoNetworkCounter counter);
// Only SIMULATED_LATENCY is written; the others are ignored.
void tnSet(SoNetworkCounter setting, int64_t value);

// Writes the dotted form of ip (host byte order) into buffer of size bytes.
// Returns non-zero on success, 0 when it does not fit.
int tnIP2Str(uint32_t ip, char *buffer, int size);
