// Process-wide part of the layer: the io_context, the default group, this
// computer's record, the counters and the shutdown calls.
#include "SoNetwork.h"

#include <Inventor/SoDB.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <unistd.h>

#include "scene/NetworkP.h"
#include "transport/Diagnostics.h"
#include "transport/NetworkThread.h"
#include "transport/Wakeup.h"

namespace {

// Created once by init() and not deleted here, so the exit handler that stops the thread can still
// reach it.
struct NetworkState {
  vnet::NetworkThread thread;
  SoDistributionGroup *defaultGroup = nullptr;
  SoComputer *thisComputer = nullptr;
  int64_t latencyMs = 0;
  bool verify = true;
};

// Null until init() has run. The functions here either call init() first or test for null, except
// networkThread(), which may only be called after init().
NetworkState *state = nullptr;

// Mixes two random draws with the clock and the process id, so ids still differ where the random
// device repeats itself. Zero is replaced by 1, so the result is never 0.
uint64_t makeComputerId() {
  std::random_device device;
  uint64_t id = (uint64_t(device()) << 32) ^ device();
  id ^= uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  id ^= uint64_t(::getpid()) << 17;
  return id ? id : 1;
}

}  // namespace

namespace vnet {

NetworkThread &networkThread() { return state->thread; }
int64_t simulatedLatencyMs() { return state ? state->latencyMs : 0; }
bool verifyReads() { return state && state->verify; }

// Built on first use, so static initialisers in other source files can use it whatever order they
// run in.
std::unordered_map<std::string, CallbackEntry> &callbackRegistry() {
  static std::unordered_map<std::string, CallbackEntry> registry;
  return registry;
}

}  // namespace vnet

// Returns 1 on repeated calls too, without doing anything more. The null test takes no lock, so
// the first call must finish before a second thread enters.
int SoNetwork::init() {
  if (state) return 1;
  SoDB::init();
  state = new NetworkState;
  const char *verify = std::getenv("CVE_VERIFY_TRANSACTION_EXECUTION");
  // Verification stays on unless the variable is set and atoi() reads it as 0. Unset or "1" leaves
  // it on; "0" turns it off, and so does "off", because text without leading digits reads as 0.
  state->verify = !(verify && std::atoi(verify) == 0);
  state->thisComputer = new SoComputer(makeComputerId(), SbInetAddr());
  state->defaultGroup = new SoDistributionGroup;
  // The network thread ends before the process's static objects go.
  std::atexit([] { state->thread.stop(); });
  return 1;
}

SoDistributionGroup *SoNetwork::getDefaultDistributionGroup() {
  init();
  return state->defaultGroup;
}

SoComputer *SoNetwork::getThisComputer() {
  init();
  return state->thisComputer;
}

void SoNetwork::sleep(int ms) {
  init();
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ms, 0)));
}

void SoNetwork::waitForNews(int ms) {
  init();
  // Only the default group's handover is tested, so work waiting in another group does not satisfy
  // the condition.
  const vnet::Handover &handover = state->defaultGroup->getPrivate()->handover;
  vnet::applicationWakeup().wait(std::chrono::milliseconds(std::max(ms, 0)), [&handover] {
    return handover.waitingDeliveries.load() > 0 || handover.snapshotsWanted.load() > 0;
  });
}

void SoNetwork::wakeUp() { vnet::applicationWakeup().notify(); }

void SoNetwork::disconnectAllComputers(int timeoutMs, int force) {
  init();
  state->defaultGroup->getPrivate()->disconnectAll(timeoutMs, force != 0);
}

void SoNetwork::closeAllListeners() {
  init();
  state->defaultGroup->getPrivate()->closeListener();
}

int64_t tnGet(int what, int index) {
  (void)index;
  // Every known counter is listed so that an unknown number gives 0. A new counter must be added
  // here as well, or this form reads it as 0.
  switch (SoNetworkCounter(what)) {
  case SoNetworkCounter::SIMULATED_LATENCY:
  case SoNetworkCounter::OPEN_CONNECTIONS:
  case SoNetworkCounter::BYTES_SENT:
  case SoNetworkCounter::BYTES_RECEIVED:
  case SoNetworkCounter::WAITING_ENTRIES:
  case SoNetworkCounter::REMOTE_WRITES_APPLIED:
  case SoNetworkCounter::WAITING_BYTES:
  case SoNetworkCounter::READS_PAUSED:
  case SoNetworkCounter::SNAPSHOT_BYTES:
  case SoNetworkCounter::SNAPSHOT_VALUES:
  case SoNetworkCounter::SNAPSHOT_MICROS:
    return tnGet(SoNetworkCounter(what));
  }
  return 0;  // not a counter
}

int64_t tnGet(SoNetworkCounter counter) {
  const vnet::TrafficCounters &c = vnet::trafficCounters();
  switch (counter) {
  case SoNetworkCounter::SIMULATED_LATENCY: return state ? state->latencyMs : 0;
  case SoNetworkCounter::OPEN_CONNECTIONS: return c.openConnections;
  case SoNetworkCounter::BYTES_SENT: return c.bytesSent;
  case SoNetworkCounter::BYTES_RECEIVED: return c.bytesReceived;
  default: break;
  }
  // The counters above need no group; the rest come from the default group and read as 0 before
  // init().
  if (!state) return 0;
  return state->defaultGroup->getPrivate()->statistic(counter);
}

void tnSet(int what, int index, int64_t value) {
  (void)index;
  SoNetwork::init();
  if (what == int(SoNetworkCounter::SIMULATED_LATENCY))
    tnSet(SoNetworkCounter::SIMULATED_LATENCY, value);
}

void tnSet(SoNetworkCounter setting, int64_t value) {
  SoNetwork::init();
  if (setting == SoNetworkCounter::SIMULATED_LATENCY) state->latencyMs = value < 0 ? 0 : value;
}

int tnIP2Str(uint32_t ip, char *buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const std::string text = vnet::dottedAddress(ip);
  if (text.size() >= size_t(size)) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}
