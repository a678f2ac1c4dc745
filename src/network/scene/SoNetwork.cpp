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

struct NetworkState {
  vnet::NetworkThread thread;
  SoDistributionGroup *defaultGroup = nullptr;
  SoComputer *thisComputer = nullptr;
  int64_t latencyMs = 0;
  bool verify = true;
};

NetworkState *state = nullptr;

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

std::unordered_map<std::string, CallbackEntry> &callbackRegistry() {
  static std::unordered_map<std::string, CallbackEntry> registry;
  return registry;
}

}  // namespace vnet

int SoNetwork::init() {
  if (state) return 1;
  SoDB::init();
  state = new NetworkState;
  const char *verify = std::getenv("CVE_VERIFY_TRANSACTION_EXECUTION");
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
  const vnet::TrafficCounters &c = vnet::trafficCounters();
  switch (what) {
  case 21: return state ? state->latencyMs : 0;
  case 32: return c.openConnections;
  case 35: return c.bytesSent;
  case 36: return c.bytesReceived;
  case 37: return state ? state->defaultGroup->getPrivate()->waitingMessages() : 0;
  case 38: return state ? state->defaultGroup->getPrivate()->appliedRemoteWrites : 0;
  case 39: return state ? int64_t(state->defaultGroup->getPrivate()->handover.flow.undeliveredBytes.load()) : 0;
  case 41: return state ? state->defaultGroup->getPrivate()->snapshotBytes : 0;
  case 42: return state ? state->defaultGroup->getPrivate()->snapshotValues : 0;
  case 43: return state ? state->defaultGroup->getPrivate()->snapshotMicros : 0;
  case 40: return state ? int64_t(state->defaultGroup->getPrivate()->handover.flow.readsPaused.load()) : 0;
  default: return 0;
  }
}

void tnSet(int what, int index, int64_t value) {
  (void)index;
  SoNetwork::init();
  if (what == 21) state->latencyMs = value < 0 ? 0 : value;
}

int tnIP2Str(uint32_t ip, char *buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const std::string text = vnet::dottedAddress(ip);
  if (text.size() >= size_t(size)) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}
