// The distribution group on the application's thread: the public calls and
// the wiring of its roles (NetworkP.h): process() hands what was scheduled
// to the network thread (Outbox) and gives each entry of the group's order,
// as the network thread delivers it, to the role it is for.
//
// The group's first computer sequences (Sequencer.cpp). Members send what
// they schedule to it and it orders everything as it arrives; member lists
// travel in the same order, so every computer changes its list at the same
// point. Nothing reaches the scene outside process().
#include "SoDistributionGroup.h"

#include <Inventor/nodes/SoNode.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

#include "transport/Diagnostics.h"
#include "scene/NetworkP.h"
#include "transport/NetworkThread.h"
#include "SoNetwork.h"

using vnet::Clock;

namespace {

// A usable IPv4 address of this machine: the first interface that is up and
// not loopback, else loopback.
uint32_t localAddress() {
  uint32_t found = 0x7f000001;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs *a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    found = ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
    break;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

// ---------------------------------------------------------------- public

SoDistributionGroup::SoDistributionGroup()
    : peerTimeout(50.0), connectRetries(2),
      pimpl(new SoDistributionGroupP(this)) {}

SoDistributionGroup::~SoDistributionGroup() { delete pimpl; }

int SoDistributionGroup::startListening(uint16_t port) {
  return pimpl->startListening(port);
}

SbInetAddr SoDistributionGroup::getListeningAddress() const {
  return pimpl->getListeningAddress();
}

int SoDistributionGroup::connect(const SbInetAddr &address) {
  return pimpl->connect(address);
}

SoDistributionGroup::JoinError SoDistributionGroup::getJoinError() const {
  const vnet::JoinOutcome &o = pimpl->lastJoin;
  switch (o.result) {
  case vnet::JoinResult::JOINED: return JOIN_OK;
  case vnet::JoinResult::UNREACHABLE: return JOIN_UNREACHABLE;
  case vnet::JoinResult::CONNECTION_REFUSED: return JOIN_CONNECTION_REFUSED;
  case vnet::JoinResult::NO_ANSWER: return JOIN_NO_ANSWER;
  case vnet::JoinResult::ALREADY_IN_GROUP: return JOIN_ALREADY_IN_GROUP;
  case vnet::JoinResult::BAD_ADDRESS: return JOIN_BAD_ADDRESS;
  case vnet::JoinResult::KEY_REFUSED: return JOIN_GROUP_KEY;
  case vnet::JoinResult::REFUSED:
    if (o.reason == vnet::REFUSE_CLOSED) return JOIN_GROUP_CLOSED;
    if (o.reason == vnet::REFUSE_TAG) return JOIN_DIFFERENT_TAG;
    return JOIN_REFUSED;
  }
  return JOIN_REFUSED;
}

SbString SoDistributionGroup::getJoinErrorText() const {
  return SbString(pimpl->lastJoin.text.c_str());
}

uint64_t SoDistributionGroup::getJoinGroupTag() const {
  return pimpl->lastJoin.groupTag;
}

void SoDistributionGroup::setApplicationTag(uint64_t tag) {
  pimpl->settings.applicationTag = tag;
}

void SoDistributionGroup::setObserver(SbBool observe) {
  pimpl->settings.observer = bool(observe);
}

SbBool SoDistributionGroup::isObserver() const {
  return pimpl->settings.observer.load();
}

SbBool SoDistributionGroup::isCaughtUp() const {
  return pimpl->snapshots.caughtUp() || !pimpl->settings.observer.load();
}

SbBool SoDistributionGroup::isAdmissionClosed() const {
  if (pimpl->applier.admissionClosed()) return TRUE;
  // setAdmission() counts on the computer that sequences the group.
  return !pimpl->settings.admissionOpen.load() && !pimpl->settings.observer.load() &&
         computer.getLength() > 0 && computer[0] == SoNetwork::getThisComputer();
}

std::vector<uint64_t> SoDistributionGroup::getClosedGroupIds() const {
  return pimpl->applier.closedGroup();
}
int SoDistributionGroup::getClosedGroupSize() const {
  return int(pimpl->applier.closedGroup().size());
}

void SoDistributionGroup::setAdmission(SbBool open) {
  pimpl->settings.admissionOpen = bool(open);
}

void SoDistributionGroup::setGroupKey(std::shared_ptr<const vnet::GroupKey> key) {
  vnet::GroupCore *core = pimpl->core.get();
  vnet::networkThread().call([core, &key] { core->setGroupKey(std::move(key)); });
}

void SoDistributionGroup::closeAdmissionOn(const SbName &callbackName) {
  std::string name = callbackName.getString();
  pimpl->applier.setClosingCallback(name);
  vnet::GroupCore *core = pimpl->core.get();
  vnet::networkThread().call([core, &name] { core->setClosingCallback(name); });
}

SbBool SoDistributionGroup::takeChange(Change &change) {
  return pimpl->view.take(change) ? TRUE : FALSE;
}

SoDistributionGroup::State SoDistributionGroup::process() {
  const State result = pimpl->process();
  pimpl->quiet.touchWritten(pimpl->dict);
  return result;
}

SoDistributionGroup::State SoDistributionGroup::getState() const {
  return pimpl->state;
}

int SoDistributionGroup::getThisComputerIndex() const {
  return computer.find(SoNetwork::getThisComputer());
}

int SoDistributionGroup::appendToDict(SoNode *container) {
  if (!container) return -1;
  container->ref();
  pimpl->dict.push_back(container);
  return int(pimpl->dict.size()) - 1;
}

void SoDistributionGroup::removeAllFromDict() {
  pimpl->addresses.unwatchAll();
  std::vector<SoNode *> dict;
  dict.swap(pimpl->dict);
  pimpl->replicated.clear();  // their addresses name these containers
  for (SoNode *node : dict) node->unref();
}

SoNode *SoDistributionGroup::getDictEntry(int index) const {
  if (index < 0 || size_t(index) >= pimpl->dict.size()) return nullptr;
  return pimpl->dict[size_t(index)];
}

int SoDistributionGroup::findInDict(const SoNode *container) const {
  const std::vector<SoNode *> &dict = pimpl->dict;
  for (size_t i = 0; i < dict.size(); ++i)
    if (dict[i] == container) return int(i);
  return -1;
}

int SoDistributionGroup::addWriteRights(SoNode *container, const WriteRights &rights) {
  const int index = findInDict(container);
  if (index < 0 || rights.firstChild < 0) return 0;
  vnet::WriteRule rule;
  rule.container = uint32_t(index);
  if (rights.numChildren >= 0) {
    if (rights.numChildren == 0) return 0;
    rule.firstChild = uint32_t(rights.firstChild);
    rule.endChild = uint32_t(rights.firstChild) + uint32_t(rights.numChildren);
  } else if (rights.firstChild > 0) {
    rule.firstChild = uint32_t(rights.firstChild);
  }
  switch (rights.writers) {
  case OWNER_ONLY: rule.writers = vnet::Writers::OWNER; break;
  case MEMBERS: rule.writers = vnet::Writers::MEMBERS; break;
  case ANYONE: rule.writers = vnet::Writers::ANYONE; break;
  default: return 0;
  }
  rule.owner = rights.owner;
  for (const SbName &name : rights.fields) rule.fields.emplace_back(name.getString());
  if (rights.positionBound > 0.0f) rule.positionBound = rights.positionBound;
  if (rights.maxValues > 0) rule.maxValues = uint32_t(rights.maxValues);
  if (rights.maxBytes < 0) return 0;
  if (rights.maxBytes > 0) rule.maxBytes = uint32_t(rights.maxBytes);
  rule.accepts = rights.acceptsValue;
  return pimpl->settings.rights.add(rule) ? 1 : 0;
}

void SoDistributionGroup::requireWriteRights() { pimpl->settings.rights.enforce(); }

int SoDistributionGroup::setBatchedNotify(SoNode *container, SbBool batched) {
  const int index = findInDict(container);
  if (index < 0) return 0;
  pimpl->quiet.setBatched(size_t(index), batched);
  pimpl->addresses.watch(size_t(index), batched);
  return 1;
}

void SoDistributionGroup::deactivate() { pimpl->deactivate(); }

// ---------------------------------------------------------------- private

SoDistributionGroupP::SoDistributionGroupP(SoDistributionGroup *p)
    : pub(p), view(p->computer, SoNetwork::getThisComputer()),
      addresses(dict, quiet, replicated), outbox(handover),
      applier(p, dict, quiet, addresses, outbox),
      snapshots(dict, quiet, addresses, replicated, view) {
  SoComputer *self = SoNetwork::getThisComputer();
  settings.verifyReads = vnet::verifyReads();
  uint64_t id = self->getId();
  vnet::networkThread().call([this, id] {
    core = std::make_unique<vnet::GroupCore>(vnet::networkThread(), handover,
                                             settings, id);
  });
  outbox.setCore(core.get());
  snapshots.setCore(core.get());
}

SoDistributionGroupP::~SoDistributionGroupP() {
  // Whatever the core left queued on the network thread is dropped unrun
  // (vnet::Lifeline); the completions of what its end cancelled run before
  // the handover and the settings it used go.
  vnet::networkThread().call([this] { core.reset(); });
  vnet::networkThread().drain();
  addresses.unwatchAll();  // before the containers go
  for (SoNode *node : dict) node->unref();
}

void SoDistributionGroupP::syncSettings() {
  double ms = pub->peerTimeout.getValue() * 1000.0;
  int64_t timeout = int64_t(std::max(1.0, std::min(ms, 1e12)));
  // Stored only when changed: the network thread reads them all the time.
  if (settings.timeoutMs.load(std::memory_order_relaxed) != timeout)
    settings.timeoutMs = timeout;
  int64_t latency = vnet::simulatedLatencyMs();
  if (settings.latencyMs.load(std::memory_order_relaxed) != latency)
    settings.latencyMs = latency;
  bool verify = vnet::verifyReads();
  if (settings.verifyReads.load(std::memory_order_relaxed) != verify)
    settings.verifyReads = verify;
}

int64_t SoDistributionGroupP::statistic(SoNetworkCounter counter) const {
  switch (counter) {
  case SoNetworkCounter::WAITING_ENTRIES: return waitingMessages();
  case SoNetworkCounter::REMOTE_WRITES_APPLIED: return applier.remoteWrites();
  case SoNetworkCounter::WAITING_BYTES: return int64_t(handover.flow.undeliveredBytes.load());
  case SoNetworkCounter::READS_PAUSED: return int64_t(handover.flow.readsPaused.load());
  case SoNetworkCounter::SNAPSHOT_BYTES: return snapshots.bytes();
  case SoNetworkCounter::SNAPSHOT_VALUES: return snapshots.values();
  case SoNetworkCounter::SNAPSHOT_MICROS: return snapshots.micros();
  default: return 0;
  }
}

// --- listening and joining

int SoDistributionGroupP::startListening(uint16_t port) {
  uint32_t ip = localAddress();
  uint16_t actual = 0;
  bool ok = false;
  vnet::networkThread().call([&] { ok = core->startListening(port, ip, actual); });
  if (!ok) {
    listeningAddress = SbInetAddr();
    return 0;
  }
  listeningAddress = SbInetAddr(ip, actual);
  SoNetwork::getThisComputer()->setAddress(listeningAddress);
  return 1;
}

void SoDistributionGroupP::closeListener() {
  vnet::networkThread().call([this] { core->closeListener(); });
  listeningAddress = SbInetAddr();
}

int SoDistributionGroupP::connect(const SbInetAddr &address) {
  if (applier.applying() || state == SoDistributionGroup::JOINING) return 0;
  syncSettings();
  State before = state;
  state = SoDistributionGroup::JOINING;
  std::promise<vnet::JoinOutcome> outcome;
  std::future<vnet::JoinOutcome> result = outcome.get_future();
  uint32_t ip = address.getIP();
  uint16_t port = address.getPort();
  int retries = pub->connectRetries;
  core->lifeline().post([this, ip, port, retries, &outcome] {
    core->join(ip, port, retries,
               [&outcome](const vnet::JoinOutcome &o) { outcome.set_value(o); });
  });
  lastJoin = result.get();  // the join's own timers bound the wait
  if (lastJoin.result == vnet::JoinResult::JOINED) {
    state = SoDistributionGroup::RUNNING;
    if (settings.observer.load()) {
      // The program sizes its scene from the list before it processes.
      view.takeList(lastJoin.members, vnet::MemberView::Report::QUIET);
      applier.takeJoin(lastJoin);
      snapshots.awaitSnapshot();
    }
    return 1;
  }
  state = before;
  return 0;
}

// --- process

SoDistributionGroup::State SoDistributionGroupP::process() {
  if (applier.applying()) return state;  // from inside a commit callback
  syncSettings();
  outbox.handOver();
  if (outbox.takeScheduled()) {
    // Hand over what was scheduled. A sequencer (or a computer alone) then
    // has ordered it, so it applies in this call; a member's goes out to
    // its sequencer without this thread waiting.
    vnet::GroupCore *c = core.get();
    if (view.sequencesHere())
      vnet::networkThread().call([c] { c->takeOutgoing(); });
    else if (!handover.wakePosted.exchange(true))
      c->lifeline().post([c] { c->takeOutgoing(); });
  }
  // Deliveries not yet taken or applied are counted; with none, there is
  // nothing to lock or apply.
  if (handover.waitingDeliveries.load() == 0 && queue.empty()) {
    resumeIfCaughtUp();
    return state;
  }
  // Asked before the entries are taken: a request delivered later is
  // counted again and served in the next call.
  const bool snapshotsWanted = handover.snapshotsWanted.exchange(0) > 0;
  {
    std::lock_guard<std::mutex> guard(handover.lock);
    while (!handover.delivered.empty()) {
      queue.push_back(std::move(handover.delivered.front()));
      handover.delivered.pop_front();
    }
  }
  if (snapshotsWanted)
    snapshots.serve(queue, applier.position(), listeningAddress,
                    [this](const vnet::Delivery &d) { finished(d); });
  applyDelivered();
  view.replayedUpTo(applier.position(), snapshots.caughtUp());
  outbox.sweep();
  resumeIfCaughtUp();
  return state;
}

void SoDistributionGroupP::resumeIfCaughtUp() {
  if (vnet::readsMayResume(handover.flow)) {
    vnet::GroupCore *c = core.get();
    c->lifeline().post([c] { c->resumeReads(); });
  }
}

void SoDistributionGroupP::finished(const vnet::Delivery &entry) {
  handover.flow.undeliveredBytes -= entry.bytes();
  --handover.waitingDeliveries;
  resumeIfCaughtUp();  // also in the middle of a long process() call
}

void SoDistributionGroupP::applyDelivered() {
  Clock::time_point now = Clock::now();
  while (!queue.empty()) {
    vnet::Delivery &entry = queue.front();
    if (entry.due > now) return;
    bool callbackRan = false;
    switch (entry.kind) {
    case vnet::Delivery::BATCH:
      if (!applier.applyBatch(entry)) {
        // A callback ran, or deactivate() was asked for inside one.
        if (applier.takeStopAsked()) deactivate();
        return;
      }
      callbackRan = applier.ranCallback();
      break;
    case vnet::Delivery::MEMBERS:
      applyMembers(entry);
      break;
    case vnet::Delivery::MEMBER_CHANGE:
      view.takeChanges(entry.changes);
      break;
    case vnet::Delivery::ENDED:
      outbox.appliedUpTo(entry.lastSubmitted);
      becomeAlone(SoDistributionGroup::NOT_ACTIVE);
      break;
    case vnet::Delivery::SNAPSHOT_REQUEST:
      // Reached before Snapshots::serve() saw it: here is its point.
      snapshots.take(entry.tag, applier.position(), listeningAddress);
      break;
    case vnet::Delivery::SNAPSHOT:
      if (snapshots.apply(entry)) applier.setPosition(entry.position);
      break;
    case vnet::Delivery::NOTICE: {
      SoDistributionGroup::Change change{};
      change.kind = entry.reason == vnet::REFUSE_TAG
                        ? SoDistributionGroup::Change::REFUSED_TAG
                        : SoDistributionGroup::Change::REFUSED_CLOSED;
      if (entry.reason == vnet::kNoticeGroupKey) {
        change.kind = SoDistributionGroup::Change::REFUSED_KEY;
        change.why = entry.why.c_str();
        change.count = int(entry.count);
      }
      change.address.setString(entry.text.c_str());
      change.groupSize = pub->computer.getLength();
      change.tag = entry.tag;
      view.notice(change);
      break;
    }
    }
    finished(entry);
    queue.pop_front();
    if (applier.takeStopAsked()) {
      deactivate();
      return;
    }
    if (callbackRan) return;  // also when it was the last of its frame
  }
}

void SoDistributionGroupP::applyMembers(const vnet::Delivery &entry) {
  if (entry.snapshotFollows) snapshots.awaitSnapshot();
  uint64_t position = applier.position();
  view.takeMembers(entry, position);
  applier.setPosition(position);
}

void SoDistributionGroupP::becomeAlone(State newState) {
  view.becomeAlone(newState != SoDistributionGroup::NOT_ACTIVE
                       ? vnet::MemberView::Report::CHANGES
                       : vnet::MemberView::Report::QUIET);
  state = newState;
}

void SoDistributionGroupP::dropDelivered() {
  std::deque<vnet::Delivery> dropped;
  {
    std::lock_guard<std::mutex> guard(handover.lock);
    dropped.swap(handover.delivered);
  }
  for (vnet::Delivery &d : queue) dropped.push_back(std::move(d));
  queue.clear();
  for (const vnet::Delivery &d : dropped) finished(d);
}

// --- leaving

void SoDistributionGroupP::deactivate() {
  if (applier.applying()) {
    applier.askToStop();
    return;
  }
  if (state == SoDistributionGroup::NOT_ACTIVE) return;
  uint64_t last = 0;
  outbox.handOver();  // what was scheduled before leaving goes out first
  vnet::GroupCore *c = core.get();
  vnet::networkThread().call([c, &last] { last = c->leave(); });
  // What the group ordered and was not applied yet is no longer applied;
  // own transactions handed on will not come back.
  dropDelivered();
  outbox.appliedUpTo(last);
  outbox.takeScheduled();  // handed on already
  becomeAlone(SoDistributionGroup::NOT_ACTIVE);
}

void SoDistributionGroupP::disconnectAll(int timeoutMs, bool force) {
  vnet::GroupCore *c = core.get();
  vnet::NetworkThread &thread = vnet::networkThread();
  if (!force) {
    thread.call([c] { c->closeAll(true); });
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    size_t open = 1;
    for (;;) {
      thread.call([c, &open] { open = c->connectionCount(); });
      if (open == 0 || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  thread.call([c] { c->closeAll(false); });
}
