// A small program that links the network layer and a tiny scene, driven by
// commands on standard input, one per line. The multi-process tests start
// several of them on loopback. Answers start with '@'; every other line on
// standard output comes from the layer itself.
//
// The scene: a registered separator with kSlots translations (children
// 0..kSlots-1) followed by one text label (child kSlots), and a second
// registered separator of kBalls particles like the program's (each a
// separator holding a translation, path [i 0]).
#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoFieldSensor.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "GroupKey.h"
#include "SoNetwork.h"

namespace {

constexpr int kSlots = 8;
constexpr int kBalls = 4000;

SoDistributionGroup *group = nullptr;
SoSeparator *root = nullptr;
SoTranslation *slot[kSlots];
SoText2 *label = nullptr;
SoSeparator *balls = nullptr;
SoTranslation *ball[kBalls];
// Ticking: every pass writes the positions of particles [tickFirst,
// tickFirst + tickCount), one transaction each as the program does, and
// every tenth pass a label.
bool ticking = false;
int tickFirst = 0, tickCount = 0;
uint64_t ticks = 0;
uint32_t tickSeed = 1;
int64_t lastTickNs = 0;
constexpr int64_t kTickIntervalNs = 20'000'000;  // 50 ticks a second at most
// Digests of the whole scene taken where each "marked" transaction was
// applied: label text, digest.
std::vector<std::pair<std::string, uint64_t>> marks;
std::vector<std::string> commitLog;  // label values, in commit order
std::vector<std::string> refusals;   // reasons of REFUSED_KEY changes
long refusedConnections = 0;         // the refusals those stand for
int starts = 0;
int computersAfterStartPass = -1;  // list length when process() returned
                                   // from a pass with a start commit
std::string labelAfterStartPass = "-";  // label when process() returned
                                        // from a pass with a start commit

void onLabelCommitted(SbTransaction *, SbTransaction *, void *, unsigned index) {
  commitLog.push_back(std::string(label->string[0].getString()) + "/" +
                      std::to_string(index));
}

void onStart(SbTransaction *, SbTransaction *, void *, unsigned) { ++starts; }

// FNV-1a over the raw bits of every translation and the label's bytes.
uint64_t sceneDigest() {
  uint64_t h = 1469598103934665603ull;
  auto add = [&h](const void *data, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  auto addVector = [&add](const SbVec3f &v) { add(v.getValue(), sizeof(float) * 3); };
  for (SoTranslation *t : slot) addVector(t->translation.getValue());
  for (SoTranslation *t : ball) addVector(t->translation.getValue());
  for (int i = 0; i < label->string.getNum(); ++i)
    add(label->string[i].getString(), size_t(label->string[i].getLength()) + 1);
  return h;
}

void onMarked(SbTransaction *, SbTransaction *, void *, unsigned) {
  marks.emplace_back(label->string[0].getString(), sceneDigest());
}

// The order as this computer applied it: each "record" transaction carries
// its origin's id and the origin's own count, and is noted with the
// sequencer of the moment and when it was applied.
struct Applied {
  uint64_t origin;
  uint64_t number;
  uint64_t sequencer;
  int64_t appliedNs;  // steady clock, comparable between processes
};
std::vector<Applied> record;
bool pumping = false;
uint64_t pumped = 0;
uint64_t ownApplied = 0;
// Own transactions a writer has on their way at most.
constexpr uint64_t kPumpWindow = 4000;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void onRecorded(SbTransaction *, SbTransaction *, void *, unsigned) {
  Applied a{};
  std::sscanf(label->string[0].getString(), "%" SCNu64 " %" SCNu64, &a.origin,
              &a.number);
  a.sequencer = group->computer[0]->getId();
  if (a.origin == SoNetwork::getThisComputer()->getId()) ++ownApplied;
  a.appliedNs = steadyNs();
  record.push_back(a);
}

// Racing: every pass writes large labels until schedule() says this
// computer is behind, and then, as the program's tick does, waits for its
// next pass; a pass that was told so comes a millisecond later, as a tick
// that renders would. Each label starts with its number, counted on from
// the last one this computer applied.
bool racing = false;
long raceTarget = 0, raceSize = 0, raceBase = 0;
long raced = 0, racedBehind = 0, racedRefused = 0;
int lastRaceAnswer = SbTransaction::SCHEDULED;
// Label values as this computer applies them: how many and a running
// digest. With a cost set, each costs that much of the application's time
// (busy, as slow work would be), so the computer applies slowly but
// steadily.
SoFieldSensor *labelWatch = nullptr;
uint64_t labelsSeen = 0;
uint64_t labelDigest = 1469598103934665603ull;
// Values whose leading number is not one more than the last one's: a
// race's labels lost or applied twice.
long lastLabelNumber = 0;
uint64_t labelBreaks = 0;
std::chrono::microseconds labelCost{0};

void onLabelChanged(void *, SoSensor *) {
  // A race's labels differ in their leading number: the head and the
  // length tell them apart, and hashing every byte would make the
  // watching computer slower than its cost says.
  constexpr int kHead = 64;
  const SbString &text = label->string[0];
  const char *p = text.getString();
  const int length = text.getLength();
  for (int i = 0; i < std::min(length, kHead); ++i)
    labelDigest = (labelDigest ^ uint8_t(p[i])) * 1099511628211ull;
  for (int shift = 0; shift < 32; shift += 8)
    labelDigest = (labelDigest ^ uint8_t(length >> shift)) * 1099511628211ull;
  ++labelsSeen;
  const long number = std::atol(p);
  if (number != lastLabelNumber + 1) ++labelBreaks;
  lastLabelNumber = number;
  const auto until = std::chrono::steady_clock::now() + labelCost;
  while (std::chrono::steady_clock::now() < until) {
  }
}

int stateInside = -1;  // what process() returned inside a commit callback
void onReenter(SbTransaction *, SbTransaction *, void *, unsigned) {
  stateInside = int(group->process());
  group->deactivate();  // takes effect when this returns
  stateInside = stateInside * 10 + int(group->getState());
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

SbIntList pathTo(int child) {
  SbIntList path;
  path.append(child);
  return path;
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Three floats given as their bits in hex ("3f800000 0 0"), from in.
SbVec3f vectorFromBits(std::istream &in) {
  std::string x, y, z;
  in >> x >> y >> z;
  return SbVec3f(fromBits(uint32_t(std::stoul(x, nullptr, 16))),
                 fromBits(uint32_t(std::stoul(y, nullptr, 16))),
                 fromBits(uint32_t(std::stoul(z, nullptr, 16))));
}

void raceOnce() {
  do {
    std::string text = std::to_string(raceBase + raced + 1) + " ";
    text.resize(size_t(std::max<long>(raceSize, long(text.size()))), 'r');
    SbString value(text.c_str());
    SbTransaction *t = new SbTransaction(group);
    transactionWrite(label->string, 0, 1, &value, t, root, pathTo(kSlots));
    lastRaceAnswer = t->schedule();
    if (lastRaceAnswer == SbTransaction::NOT_SCHEDULED) {
      ++racedRefused;
      break;
    }
    ++raced;
    if (lastRaceAnswer == SbTransaction::SCHEDULED_BEHIND) ++racedBehind;
  } while (raced < raceTarget && lastRaceAnswer == SbTransaction::SCHEDULED);
  racing = raced < raceTarget;
}

void answer(const std::string &text) { std::printf("@%s\n", text.c_str()); }

std::string vectorText(const SbVec3f &v) {
  char text[64];
  std::snprintf(text, sizeof text, "%08x %08x %08x", bits(v[0]), bits(v[1]),
                bits(v[2]));
  return text;
}

int scheduleLabel(const std::string &text) {
  SbString value(text.c_str());
  SbTransaction *t = new SbTransaction();
  t->setCommitCallback("labelCommitted");
  transactionNotifyRead(label->string, -2, t, root, pathTo(kSlots), 1);
  transactionWrite(label->string, 0, 1, &value, t, root, pathTo(kSlots));
  return t->schedule();
}

bool run(const std::string &line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "listen") {
    if (!group->startListening(0)) {
      answer("listen failed");
      return true;
    }
    answer("port " + std::to_string(group->getListeningAddress().getPort()));
  } else if (command == "connect") {  // connect port [dotted address]
    unsigned port;
    std::string host = "127.0.0.1";
    in >> port >> host;
    SbInetAddr address;
    address.setString(host.c_str());
    address.setPort(uint16_t(port));
    int ok = group->connect(address);
    answer("connect " + std::to_string(ok));
  } else if (command == "list") {
    std::string text = "list " + std::to_string(group->computer.getLength());
    for (int i = 0; i < group->computer.getLength(); ++i)
      text += " " + std::to_string(group->computer[i]->getId());
    text += " index " + std::to_string(group->getThisComputerIndex());
    int index = group->getThisComputerIndex();
    text += index < 0 ? " observer"
            : group->computer[index] == SoNetwork::getThisComputer() ? " self"
                                                                    : " notself";
    answer(text);
  } else if (command == "changes") {  // joined, left, refused for its tag:
                                       // J:id L:id T:tag@ip:port, oldest
                                       // first (ip as a number)
    SoDistributionGroup::Change change;
    std::string text = "changes";
    while (group->takeChange(change)) {
      if (change.kind == SoDistributionGroup::Change::JOINED)
        text += " J:" + std::to_string(change.id);
      else if (change.kind == SoDistributionGroup::Change::LEFT)
        text += " L:" + std::to_string(change.id);
      else if (change.kind == SoDistributionGroup::Change::REFUSED_TAG)
        text += " T:" + std::to_string(change.tag) + "@" +
                std::to_string(change.address.getIP()) + ":" +
                std::to_string(change.address.getPort());
    }
    answer(text);
  } else if (command == "port") {
    answer("port " + std::to_string(group->getListeningAddress().getPort()));
  } else if (command == "observe") {
    group->setObserver(TRUE);
    answer(group->isObserver() ? "observing" : "not observing");
  } else if (command == "caughtup") {
    answer(std::string("caughtup ") + (group->isCaughtUp() ? "1" : "0"));
  } else if (command == "closed") {
    answer(std::string("closed ") + (group->isAdmissionClosed() ? "1" : "0"));
  } else if (command == "closedsize") {
    answer("closedsize " + std::to_string(group->getClosedGroupSize()));
  } else if (command == "batched") {  // the particles as the program has them
    answer(group->setBatchedNotify(balls, TRUE) ? "batched" : "not batched");
  } else if (command == "closedids") {
    std::string ids = "closedids";
    for (uint64_t id : group->getClosedGroupIds()) ids += " " + std::to_string(id);
    answer(ids);
  } else if (command == "jointag") {
    answer("jointag " + std::to_string(group->getJoinGroupTag()));
  } else if (command == "tick") {  // tick first count: writes like the tick
    in >> tickFirst >> tickCount;
    tickFirst = std::max(0, std::min(tickFirst, kBalls));
    tickCount = std::max(0, std::min(tickCount, kBalls - tickFirst));
    tickSeed = uint32_t(SoNetwork::getThisComputer()->getId());
    ticking = tickCount > 0;
    answer("ticking");
  } else if (command == "stoptick") {
    ticking = false;
    answer("ticks " + std::to_string(ticks));
  } else if (command == "mark") {  // mark name: a marked label write
    std::string name;
    in >> name;
    SbString value(("mark " + name).c_str());
    SbTransaction *t = new SbTransaction(group);
    t->setCommitCallback("marked");
    transactionWrite(label->string, 0, 1, &value, t, root, pathTo(kSlots));
    answer(t->schedule() == SbTransaction::NOT_SCHEDULED ? "refused" : "scheduled");
  } else if (command == "marks") {  // marks: name=digest ...
    std::string text = "marks " + std::to_string(marks.size());
    for (const auto &m : marks) {
      char digest[24];
      std::snprintf(digest, sizeof digest, "%016" PRIx64, m.second);
      text += " " + m.first.substr(5) + "=" + digest;
    }
    answer(text);
  } else if (command == "digest") {
    char digest[24];
    std::snprintf(digest, sizeof digest, "%016" PRIx64, sceneDigest());
    answer(std::string("digest ") + digest);
  } else if (command == "address") {
    char text[16];
    tnIP2Str(group->getListeningAddress().getIP(), text, sizeof text);
    answer(std::string("address ") + text);
  } else if (command == "id") {
    answer("id " + std::to_string(SoNetwork::getThisComputer()->getId()));
  } else if (command == "state") {
    answer("state " + std::to_string(int(group->getState())));
  } else if (command == "write") {  // write slot xbits ybits zbits (hex)
    int i;
    in >> i;
    const SbVec3f v = vectorFromBits(in);
    SbTransaction *t = new SbTransaction(group);
    SbIntList path = pathTo(i);
    transactionRead(slot[i]->translation, -2, t, root, path, 1);
    transactionWrite(slot[i]->translation, v, t, root, path);
    t->schedule();
    answer("cve " + vectorText(getCveValue(slot[i]->translation, -2, 1)));
  } else if (command == "get") {
    int i;
    in >> i;
    answer("get " + vectorText(slot[i]->translation.getValue()) + " cve " +
           vectorText(getCveValue(slot[i]->translation, -2, 1)));
  } else if (command == "label") {  // the rest of the line, byte for byte
    std::string text = line.size() > 6 ? line.substr(6) : "";
    int result = scheduleLabel(text);
    answer(result == SbTransaction::NOT_SCHEDULED ? "refused" : "scheduled");
  } else if (command == "burst") {  // burst count tag
    int count;
    std::string tag;
    in >> count >> tag;
    for (int k = 0; k < count; ++k) scheduleLabel(tag + "-" + std::to_string(k));
    answer("scheduled");
  } else if (command == "shown") {
    answer("shown " + std::string(label->string[0].getString()));
  } else if (command == "log") {
    std::string text = "log " + std::to_string(commitLog.size());
    for (const std::string &entry : commitLog) text += " " + entry;
    answer(text);
  } else if (command == "start") {
    SbTransaction *t = new SbTransaction(group);
    t->setCommitCallback("startSimulation");
    t->schedule();
    answer("scheduled");
  } else if (command == "startthenlabel") {  // one batch: start, label
    SbTransaction *t = new SbTransaction(group);
    t->setCommitCallback("startSimulation");
    t->schedule();
    std::string text;
    in >> text;
    scheduleLabel(text);
    answer("scheduled");
  } else if (command == "startlist") {
    answer("startlist " + std::to_string(computersAfterStartPass));
  } else if (command == "block") {  // the main thread is busy for ms
    int ms;
    in >> ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    answer("unblocked");
  } else if (command == "tag") {
    uint64_t tag;
    in >> tag;
    group->setApplicationTag(tag);
    answer("ok");
  } else if (command == "closeon") {
    group->closeAdmissionOn("startSimulation");
    answer("ok");
  } else if (command == "joinerror") {
    answer("joinerror " + std::to_string(int(group->getJoinError())));
  } else if (command == "jointext") {
    answer("jointext " + std::string(group->getJoinErrorText().getString()));
  } else if (command == "key") {  // key material (the rest of the word)
    std::string material;
    in >> material;
    auto key = vnet::GroupKey::fromMaterial(
        reinterpret_cast<const uint8_t *>(material.data()), material.size());
    group->setGroupKey(key);
    answer(key ? "closed" : "no key");
  } else if (command == "refusals") {  // connections the handshake refused
    SoDistributionGroup::Change change;
    while (group->takeChange(change))
      if (change.kind == SoDistributionGroup::Change::REFUSED_KEY) {
        refusals.push_back(change.why.getString());
        refusedConnections += change.count;
      }
    std::string text = "refusals " + std::to_string(refusals.size());
    for (const std::string &why : refusals) text += " | " + why;
    answer(text);
  // --- admission: who may hold a connection, how many, how often
  } else if (command == "refusedcount") {  // refusedcount: changes, refusals
    SoDistributionGroup::Change change;
    while (group->takeChange(change))
      if (change.kind == SoDistributionGroup::Change::REFUSED_KEY) {
        refusals.push_back(change.why.getString());
        refusedConnections += change.count;
      }
    answer("refusedcount " + std::to_string(refusals.size()) + " " +
           std::to_string(refusedConnections));
  // --- end of admission
  } else if (command == "reenter") {
    SbTransaction *t = new SbTransaction(group);
    t->setCommitCallback("reenter");
    t->schedule();
    answer("scheduled");
  } else if (command == "inside") {
    answer("inside " + std::to_string(stateInside));
  } else if (command == "flood") {  // flood count: 1 KiB labels until behind
    long count;
    in >> count;
    std::string text(1024, 'f');
    long scheduled = 0;
    int last = SbTransaction::SCHEDULED;
    while (scheduled < count && last == SbTransaction::SCHEDULED) {
      SbString value(text.c_str());
      SbTransaction *t = new SbTransaction(group);
      transactionWrite(label->string, 0, 1, &value, t, root, pathTo(kSlots));
      last = t->schedule();
      if (last != SbTransaction::NOT_SCHEDULED) ++scheduled;
    }
    answer("flood " + std::to_string(scheduled) + " " + std::to_string(last));
  } else if (command == "floodall") {  // floodall count: ignores BEHIND
    // As a program that ignores the answer would: it still processes the
    // group's traffic now and then (a tick of a thousand writes).
    long count;
    in >> count;
    long scheduled = 0, behind = 0, refused = 0;
    for (long k = 0; k < count && refused == 0; ++k) {
      if (k % 1000 == 0) group->process();
      std::string text = std::to_string(lastLabelNumber + scheduled + 1) + " ";
      text.resize(1024, 'a');
      SbString value(text.c_str());
      SbTransaction *t = new SbTransaction(group);
      transactionWrite(label->string, 0, 1, &value, t, root, pathTo(kSlots));
      const int result = t->schedule();
      if (result == SbTransaction::NOT_SCHEDULED) ++refused;
      else ++scheduled;
      if (result == SbTransaction::SCHEDULED_BEHIND) ++behind;
    }
    answer("floodall " + std::to_string(scheduled) + " " + std::to_string(behind) + " " +
           std::to_string(refused));
  } else if (command == "big") {  // small writes, then one of 15 MiB
    for (int k = 0; k < 50; ++k) scheduleLabel("small-" + std::to_string(k));
    SbTransaction *t = new SbTransaction(group);
    for (char c = 'a'; c <= 'o'; ++c) {
      SbString value(std::string(1u << 20, c).c_str());
      transactionWrite(label->string, 0, 1, &value, t, root, pathTo(kSlots));
    }
    answer("big " + std::to_string(t->schedule()));
  } else if (command == "labelsize") {
    const SbString &text = label->string[0];
    answer("labelsize " + std::to_string(text.getLength()) + " " +
           (text.getLength() ? std::string(1, text.getString()[0]) : "-"));
  } else if (command == "rss") {
    answer("rss " + std::to_string(residentKiB()));
  } else if (command == "nofile") {
    rlim_t n;
    in >> n;
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(n, limit.rlim_max);
    answer(setrlimit(RLIMIT_NOFILE, &limit) == 0 ? "ok" : "failed");
  } else if (command == "startpass") {
    answer("startpass " + labelAfterStartPass);
  } else if (command == "pump") {  // writes as fast as the group takes them
    pumping = true;
    answer("pumping");
  } else if (command == "stoppump") {
    pumping = false;
    answer("pumped " + std::to_string(pumped));
  } else if (command == "slowlabels") {  // slowlabels us: watch label values
    long us = 0;
    in >> us;
    labelCost = std::chrono::microseconds(std::max(0L, us));
    if (!labelWatch) {
      labelWatch = new SoFieldSensor(onLabelChanged, nullptr);
      labelWatch->setPriority(0);  // inside the apply, once per value
      labelWatch->attach(&label->string);
    }
    answer("ok");
  } else if (command == "labels") {
    char digest[24];
    std::snprintf(digest, sizeof digest, "%016" PRIx64, labelDigest);
    answer("labels " + std::to_string(labelsSeen) + " " + digest + " " +
           std::to_string(labelBreaks));
  } else if (command == "race") {  // race count size: labels of size bytes
    in >> raceTarget >> raceSize;
    raced = racedBehind = racedRefused = 0;
    raceBase = lastLabelNumber;
    racing = raceTarget > 0;
    answer("racing");
  } else if (command == "raced") {  // raced scheduled behind refused done
    answer("raced " + std::to_string(raced) + " " + std::to_string(racedBehind) +
           " " + std::to_string(racedRefused) + " " + (racing ? "0" : "1"));
  } else if (command == "recorded") {
    answer("recorded " + std::to_string(record.size()));
  } else if (command == "dump") {  // dump path: one applied record a line
    std::string path;
    in >> path;
    std::ofstream out(path);
    for (const Applied &a : record)
      out << a.origin << ' ' << a.number << '\n';
    answer("dumped " + std::to_string(record.size()));
  } else if (command == "firstnew") {  // firstnew id: first applied under
    uint64_t old = 0;                  // another sequencer than id, in ns
    in >> old;
    int64_t when = -1;
    for (const Applied &a : record)
      if (a.sequencer != old) {
        when = a.appliedNs;
        break;
      }
    answer("firstnew " + std::to_string(when));
  } else if (command == "now") {
    answer("now " + std::to_string(steadyNs()));
  } else if (command == "sequencer") {
    answer("sequencer " + std::to_string(group->computer[0]->getId()));
  } else if (command == "starts") {
    answer("starts " + std::to_string(starts));
  } else if (command == "timeout") {
    double seconds;
    in >> seconds;
    group->peerTimeout = SbTime(seconds);
    answer("ok");
  } else if (command == "latency") {
    int64_t ms;
    in >> ms;
    tnSet(SoNetworkCounter::SIMULATED_LATENCY, ms);
    answer("ok");
  } else if (command == "counters") {
    answer("counters " + std::to_string(tnGet(SoNetworkCounter::OPEN_CONNECTIONS)) + " " +
           std::to_string(tnGet(SoNetworkCounter::BYTES_SENT)) + " " + std::to_string(tnGet(SoNetworkCounter::BYTES_RECEIVED)) +
           " " + std::to_string(tnGet(SoNetworkCounter::WAITING_ENTRIES)));
  } else if (command == "flow") {
    answer("flow " + std::to_string(tnGet(SoNetworkCounter::WAITING_BYTES)) + " " + std::to_string(tnGet(SoNetworkCounter::READS_PAUSED)));
  } else if (command == "remote") {
    answer("remote " + std::to_string(tnGet(SoNetworkCounter::REMOTE_WRITES_APPLIED)));
  } else if (command == "leave") {  // leaves, keeps running process()
    group->deactivate();
    answer("left");
  } else if (command == "quit") {
    // The program's shutdown order.
    int64_t before = tnGet(SoNetworkCounter::OPEN_CONNECTIONS);
    group->deactivate();
    SoNetwork::disconnectAllComputers(1000, 0);
    SoNetwork::closeAllListeners();
    int64_t after = tnGet(SoNetworkCounter::OPEN_CONNECTIONS);
    SoNetwork::disconnectAllComputers(0, 1);
    answer("quit " + std::to_string(before) + " " + std::to_string(after) +
           " " + std::to_string(tnGet(SoNetworkCounter::OPEN_CONNECTIONS)) + " " +
           (SoNetwork::getThisComputer() ? "self" : "none"));
    return false;
  // --- observers fed by members, dropped when slow
  } else if (command == "busy") {  // busy ms: as block, said when it starts
    int ms;
    in >> ms;
    answer("busy");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    answer("unblocked");
  } else if (command == "tickcount") {  // ticks so far, ticking goes on
    answer("tickcount " + std::to_string(ticks));
  } else if (command == "indexlog") {  // origin indices the label callbacks got
    std::string text = "indexlog";
    for (const std::string &entry : commitLog)
      text += " " + entry.substr(entry.rfind('/') + 1);
    answer(text);
  // --- write rights: registrations, and writes a program should not make
  } else if (command == "allow") {
    // allow container first count writers bound maxValues field...
    // (count -1: all; writers members, anyone or owner:ID)
    int container, first, count, maxValues;
    float bound;
    std::string writers, field;
    in >> container >> first >> count >> writers >> bound >> maxValues;
    SoDistributionGroup::WriteRights rights;
    rights.firstChild = first;
    rights.numChildren = count;
    rights.positionBound = bound;
    rights.maxValues = maxValues;
    if (writers == "anyone") {
      rights.writers = SoDistributionGroup::ANYONE;
    } else if (writers.rfind("owner:", 0) == 0) {
      rights.writers = SoDistributionGroup::OWNER_ONLY;
      rights.owner = std::stoull(writers.substr(6));
    }
    while (in >> field) rights.fields.emplace_back(field.c_str());
    answer("allowed " +
           std::to_string(group->addWriteRights(group->getDictEntry(container), rights)));
  } else if (command == "requirerights") {
    group->requireWriteRights();
    answer("ok");
  } else if (command == "ballwrite") {  // ballwrite i xbits ybits zbits (hex)
    int i;
    in >> i;
    const SbVec3f v = vectorFromBits(in);
    SbTransaction *t = new SbTransaction(group);
    SbIntList path = pathTo(i);
    path.append(0);
    transactionWrite(ball[i]->translation, v, t, balls, path);
    t->schedule();
    answer("scheduled");
  } else if (command == "ballget") {
    int i;
    in >> i;
    answer("ballget " + vectorText(ball[i]->translation.getValue()));
  } else if (command == "grow") {  // grow start count: strings into the label
    int start, count;
    in >> start >> count;
    std::vector<SbString> values(size_t(std::max(count, 0)), SbString("g"));
    SbTransaction *t = new SbTransaction(group);
    transactionWrite(label->string, start, count, values.data(), t, root, pathTo(kSlots));
    t->schedule();
    answer("scheduled");
  } else if (command == "labelcount") {
    answer("labelcount " + std::to_string(label->string.getNum()));
  } else if (command == "textwrite") {  // textwrite child field text
    int child;
    std::string field, text;
    in >> child >> field;
    std::getline(in >> std::ws, text);
    SoNode *node = root->getChild(child);
    SoField *f = node->getField(field.c_str());
    if (!f) {
      answer("nofield");
    } else {
      SbTransaction *t = new SbTransaction(group);
      transactionWrite(*f, SbString(text.c_str()), t, root, pathTo(child));
      t->schedule();
      answer("scheduled");
    }
  } else if (command == "fieldget") {  // fieldget child field
    int child;
    std::string field;
    in >> child >> field;
    SoField *f = root->getChild(child)->getField(field.c_str());
    SbString text;
    if (f) f->get(text);
    answer("fieldget " + std::string(text.getString()));
  } else if (command == "plainlabel") {  // the rest of the line, no callback
    SbString value(line.size() > 11 ? line.substr(11).c_str() : "");
    SbTransaction *t = new SbTransaction(group);
    transactionWrite(label->string, 0, 1, &value, t, root, pathTo(kSlots));
    t->schedule();
    answer("scheduled");
  } else if (command == "callbacks") {  // callbacks count name: no writes
    int count;
    std::string name;
    in >> count >> name;
    for (int k = 0; k < count; ++k) {
      SbTransaction *t = new SbTransaction(group);
      t->setCommitCallback(name.c_str());
      t->schedule();
    }
    answer("scheduled");
  } else if (command == "markcount") {
    answer("markcount " + std::to_string(marks.size()));
  // --- end of write rights
  } else {
    answer("unknown " + command);
  }
  return true;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The test sets CVE_VERIFY_TRANSACTION_EXECUTION; the program sets 0.
  setenv("CVE_VERIFY_TRANSACTION_EXECUTION", "0", 0);
  SoDB::init();
  SoNetwork::init();
  group = SoNetwork::getDefaultDistributionGroup();
  group->connectRetries = 0;
  root = new SoSeparator;
  root->ref();
  for (int i = 0; i < kSlots; ++i) {
    slot[i] = new SoTranslation;
    root->addChild(slot[i]);
  }
  label = new SoText2;
  label->string.setValue("none");
  root->addChild(label);
  group->appendToDict(root);
  balls = new SoSeparator;
  balls->ref();
  for (int i = 0; i < kBalls; ++i) {
    SoSeparator *particle = new SoSeparator;
    ball[i] = new SoTranslation;
    particle->addChild(ball[i]);
    balls->addChild(particle);
  }
  group->appendToDict(balls);
  SbTransaction::registerCallback("marked", onMarked);
  SbTransaction::registerCallback("labelCommitted", onLabelCommitted);
  SbTransaction::registerCallback("startSimulation", onStart);
  SbTransaction::registerCallback("reenter", onReenter);
  SbTransaction::registerCallback("recorded", onRecorded);
  const uint64_t myId = SoNetwork::getThisComputer()->getId();

  std::string pending;
  char buffer[4096];
  for (;;) {
    int startsBefore = starts;
    size_t recordedBefore = record.size();
    group->process();
    // A commit callback ends each process() call: go on while they come.
    for (int more = 0; more < 4096 && record.size() != recordedBefore; ++more) {
      size_t before = record.size();
      group->process();
      if (record.size() == before) break;
    }
    // A pass of the tick: new positions for this peer's particles, one
    // transaction each, and now and then a label like a click.
    if (ticking && group->getState() == SoDistributionGroup::RUNNING &&
        steadyNs() - lastTickNs >= kTickIntervalNs) {
      lastTickNs = steadyNs();
      ++ticks;
      for (int i = tickFirst; i < tickFirst + tickCount; ++i) {
        tickSeed = tickSeed * 1664525u + 1013904223u;
        SbVec3f v(float(tickSeed % 1000) / 7.0f, float(ticks % 977) / 3.0f,
                  float(i) / float(tickSeed % 97 + 1));
        SbTransaction *t = new SbTransaction();
        SbIntList path;
        path.append(i);
        path.append(0);
        transactionRead(ball[i]->translation, -2, t, balls, path, 1);
        transactionWrite(ball[i]->translation, v, t, balls, path);
        t->schedule();
      }
      if (ticks % 10 == 0) scheduleLabel("B=" + std::to_string(ticks));
    }
    if (starts != startsBefore) {
      labelAfterStartPass = label->string[0].getString();
      computersAfterStartPass = group->computer.getLength();
    }
    // A burst per pass while pumping, until the layer says this computer
    // is behind with sending.
    for (int k = 0; pumping && k < 64 && pumped - ownApplied < kPumpWindow; ++k) {
      SbString value((std::to_string(myId) + " " + std::to_string(pumped + 1)).c_str());
      SbTransaction *t = new SbTransaction(group);
      t->setCommitCallback("recorded");
      transactionWrite(label->string, 0, 1, &value, t, root, pathTo(kSlots));
      int answer = t->schedule();
      if (answer == SbTransaction::NOT_SCHEDULED) break;
      ++pumped;
      if (answer != SbTransaction::SCHEDULED) break;
    }
    if (racing && group->getState() == SoDistributionGroup::RUNNING) raceOnce();
    const bool busy = pumping || record.size() != recordedBefore ||
                      (racing && lastRaceAnswer == SbTransaction::SCHEDULED);
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, busy ? 0 : 1) > 0) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;  // the test went away
      pending.append(buffer, size_t(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!run(line)) {
          root->unref();
          balls->unref();
          return 0;
        }
      }
    }
  }
  root->unref();
  balls->unref();
  return 0;
}
