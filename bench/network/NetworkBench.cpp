// Two-process loopback benchmark of the network layer.
//
// A (this process) leads the group; B (a forked child) joins it. Measured:
//  1. throughput: A schedules rounds of one SoSFVec3f position transaction
//     per particle, as the simulation does, and obeys SCHEDULED_BEHIND as
//     the simulation's tick does (the group holds A's writes back while B
//     catches up); B applies them. Rate = updates applied on B per second,
//     from the first commit to the last, after a first round that is timed
//     apart (the one-off work of a simulation's first tick: addresses
//     resolved, tables grown).
//  2. latency: A schedules one timestamped position every 200 us while both
//     sides call process() in a loop; B takes the time when the value lands
//     in its field. p50 and p99 of schedule-to-apply.
//  3. a member's own write: B schedules a timestamped position and spins in
//     process() until it lands in its own field, while A's application
//     thread calls process() only 10 times a second (a slow renderer).
//     p50 and p99 of schedule-to-applied on B.
//  4. baselines: the same number of bytes the layer sent for the updates,
//     over a plain TCP socket in the same chunks, read on B (and once more
//     written one update at a time); and the same field changes made by
//     plain setValue calls on B's scene, with and without notification.
//
// B applies the positions in the layer's batched mode, as the simulation
// does (one notification of the container per process() instead of one per
// field); the latency phase switches it off, since it watches one field.
// In the throughput phase B sleeps briefly whenever nothing waits to be
// applied; the latency phases spin.
//
// Each measurement runs for an open group and then for a closed group (a
// group key on both computers: every frame sealed and opened), each pair
// of computers in processes of its own; the last lines set the closed
// group's figures beside the open group's.
//
// With "rights" both computers register write rights as the program does
// (each block of particles its owner's, positions bounded, the callbacks
// named), so that A checks every transaction it orders against them;
// "compare" runs the group without and then with them and sets the two
// side by side.
//
// Usage: network_bench [particles] [rounds] [open|closed|both] [all|layer]
//                      [none|rights|compare]
//        (defaults 40000, 25, both, all and none; "layer" runs the
//        throughput phase alone, for a profile of the layer)
#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTranslation.h>
#include <Inventor/sensors/SoFieldSensor.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GroupKey.h"
#include "SoNetwork.h"

namespace {

// Null for the open group; the run's key for the closed group.
std::shared_ptr<const vnet::GroupKey> benchKey;
// Only the throughput phase (for a profile of the layer alone).
bool layerOnly = false;
// Write rights registered on both computers, checked by A.
bool benchRights = false;

void noCallback(SbTransaction *, SbTransaction *, void *, unsigned) {}

// The rights of the bench's scene: A owns every particle but particle 1,
// which B writes too (its own write, phase 3), and which any member may
// write; positions finite and within the bound the time stamps need.
void registerRights(SoDistributionGroup *group, SoNode *root, int particles, uint64_t ownerA) {
  group->requireWriteRights();
  auto add = [&](int first, int count, SoDistributionGroup::Writers writers) {
    if (count <= 0) return;
    SoDistributionGroup::WriteRights rights;
    rights.writers = writers;
    rights.owner = ownerA;
    rights.firstChild = first;
    rights.numChildren = count;
    rights.fields = {SbName("translation")};
    rights.positionBound = 1e7f;
    if (!group->addWriteRights(root, rights)) std::fprintf(stderr, "rights not registered\n");
  };
  add(0, 1, SoDistributionGroup::OWNER_ONLY);
  add(1, 1, SoDistributionGroup::MEMBERS);
  add(2, particles - 2, SoDistributionGroup::OWNER_ONLY);
}

// What a run hands back to main for the comparison.
struct Summary {
  double updatesPerSecond = 0;
  double p50us = 0;
  double ownP50us = 0;
};

using Clock = std::chrono::steady_clock;
constexpr int kLatencySamples = 10000;
constexpr auto kLatencyInterval = std::chrono::microseconds(200);
constexpr int kOwnSamples = 300;
constexpr auto kSlowFrame = std::chrono::milliseconds(100);  // 10 frames/s

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// A 63-bit time as three floats holding 21-bit integers exactly.
SbVec3f encodeTime(int64_t ns) {
  return SbVec3f(float(ns & 0x1fffff), float((ns >> 21) & 0x1fffff),
                 float((ns >> 42) & 0x1fffff));
}
int64_t decodeTime(const SbVec3f &v) {
  return int64_t(v[0]) | int64_t(v[1]) << 21 | int64_t(v[2]) << 42;
}

struct Results {
  int64_t applied;
  int64_t wrongValues;
  double layerSeconds;
  double firstRoundSeconds;  // the round before the measured ones
  int64_t rawBytes;
  double rawSeconds;
  int latencyCount;
  double p50us, p99us, maxus;
  double plainSetSeconds;  // the same updates as plain setValue calls on B
  double quietSetSeconds;  // the same without the field's notification
  double ownP50us, ownP99us;  // B's own write, A at 10 frames/s
  int ownCount;
  double rawSmallSeconds;  // the raw bytes written one update at a time
  // Processor time of the throughput phase on B: its application thread,
  // and the whole process (the network thread too).
  double appCpuSeconds, processCpuSeconds;
};

// The simulation's layout: container -> particle group -> body separator
// (no caches) -> translation, addressed by [index, 0, 0].
SoSeparator *buildParticles(int count, std::vector<SoTranslation *> &out) {
  SoSeparator *root = new SoSeparator;
  root->ref();
  for (int i = 0; i < count; ++i) {
    SoGroup *particle = new SoGroup;
    SoSeparator *body = new SoSeparator;
    body->renderCaching = SoSeparator::OFF;
    body->boundingBoxCaching = SoSeparator::OFF;
    SoTranslation *t = new SoTranslation;
    body->addChild(t);
    particle->addChild(body);
    root->addChild(particle);
    out.push_back(t);
  }
  return root;
}

// Returns schedule()'s answer.
int publish(SoSeparator *root, SoTranslation *t, int index, const SbVec3f &v) {
  SbTransaction *transaction = new SbTransaction();
  SbIntList path;
  path.append(index);
  path.append(0);
  path.append(0);
  transactionRead(t->translation, -2, transaction, root, path, 1);
  transactionWrite(t->translation, v, transaction, root, path);
  return transaction->schedule();
}

// What A does when schedule() says it is behind (the group holds its
// writes back while B catches up, or too much of its own waits): as the
// program's tick does, it stops writing for this pass, lets the group
// process, and writes again in the next pass. A refused write is written
// again, so B still ends with every value.
constexpr auto kBehindPause = std::chrono::microseconds(100);
struct BehindCount {
  int64_t behind = 0, refused = 0;
};
void publishObeying(SoDistributionGroup *group, SoSeparator *root, SoTranslation *t,
                    int index, const SbVec3f &v, BehindCount &count) {
  for (;;) {
    const int answer = publish(root, t, index, v);
    if (answer == SbTransaction::SCHEDULED) return;
    if (answer == SbTransaction::SCHEDULED_BEHIND) ++count.behind;
    else ++count.refused;
    group->process();
    std::this_thread::sleep_for(kBehindPause);
    if (answer == SbTransaction::SCHEDULED_BEHIND) return;
  }
}

// One pass of a loop that waits on the group. The layer's socket work runs
// on its own thread; a loop that never yields would take the processor from
// it on a machine with few cores.
void spin(SoDistributionGroup *group) {
  group->process();
  std::this_thread::yield();
}

// How B waits for the throughput phase's positions: like an application
// with nothing else to do, it sleeps briefly while nothing waits to be
// applied, so its processor time is the applying and not a spinning loop
// (which would also take the processor from the other threads on a
// machine with few cores).
void waitForPositions(SoDistributionGroup *group) {
  group->process();
  if (tnGet(SoNetworkCounter::WAITING_ENTRIES) == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// A marker is scheduled whatever else waits (written again if refused).
void marker(SoDistributionGroup *group, const char *name) {
  for (;;) {
    SbTransaction *t = new SbTransaction();
    t->setCommitCallback(name);
    if (t->schedule() != SbTransaction::NOT_SCHEDULED) return;
    group->process();
    std::this_thread::sleep_for(kBehindPause);
  }
}

bool readAll(int fd, void *data, size_t size) {
  char *p = static_cast<char *>(data);
  while (size) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

int listenRaw(uint16_t &port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    std::exit(2);
  port = ntohs(a.sin_port);
  return fd;
}

// ------------------------------------------------------------------ B

// Processor seconds used so far by the calling thread, or by the process.
double cpuSeconds(int who) {
  rusage usage;
  getrusage(who, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Receiver {
  Clock::time_point warmBegin, begin, end;
  double appCpuBegin = 0, appCpuEnd = 0, cpuBegin = 0, cpuEnd = 0;
  bool done = false, latencyOn = false, latencyDone = false;
  std::vector<double> latencies;
};
Receiver receiver;

void onWarmBegin(SbTransaction *, SbTransaction *, void *, unsigned) {
  receiver.warmBegin = Clock::now();
}
void onBegin(SbTransaction *, SbTransaction *, void *, unsigned) {
  receiver.begin = Clock::now();
  receiver.appCpuBegin = cpuSeconds(RUSAGE_THREAD);
  receiver.cpuBegin = cpuSeconds(RUSAGE_SELF);
}
void onEnd(SbTransaction *, SbTransaction *, void *, unsigned) {
  receiver.end = Clock::now();
  receiver.appCpuEnd = cpuSeconds(RUSAGE_THREAD);
  receiver.cpuEnd = cpuSeconds(RUSAGE_SELF);
  receiver.done = true;
}
void onLatencyBegin(SbTransaction *, SbTransaction *, void *, unsigned) {
  receiver.latencyOn = true;
}
void onLatencyEnd(SbTransaction *, SbTransaction *, void *, unsigned) {
  receiver.latencyOn = false;
  receiver.latencyDone = true;
}
void onLatencySample(void *data, SoSensor *) {
  if (!receiver.latencyOn) return;
  SoTranslation *t = static_cast<SoTranslation *>(data);
  receiver.latencies.push_back(
      double(nowNs() - decodeTime(t->translation.getValue())) / 1000.0);
}

int runReceiver(int fromParent, int toParent, int particles, int rounds) {
  SoDB::init();
  SoNetwork::init();
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  group->setGroupKey(benchKey);
  std::vector<SoTranslation *> balls;
  SoSeparator *root = buildParticles(particles, balls);
  group->appendToDict(root);
  group->setBatchedNotify(root, TRUE);
  SbTransaction::registerCallback("warmBegin", onWarmBegin);
  SbTransaction::registerCallback("benchBegin", onBegin);
  SbTransaction::registerCallback("benchEnd", onEnd);
  SbTransaction::registerCallback("latencyBegin", onLatencyBegin);
  SbTransaction::registerCallback("latencyEnd", onLatencyEnd);
  // Only the computer that orders the group checks: B registers the same
  // shape of rights (its owner id does not matter here).
  if (benchRights) registerRights(group, root, particles, 0);
  SoFieldSensor sensor(onLatencySample, balls[0]);
  sensor.setPriority(0);  // immediate: runs inside the apply
  sensor.attach(&balls[0]->translation);

  uint16_t port;
  if (!readAll(fromParent, &port, sizeof port)) return 1;
  SbInetAddr address(0x7f000001, port);
  if (!group->connect(address)) {
    std::fprintf(stderr, "receiver: could not join\n");
    return 1;
  }
  while (!receiver.done) waitForPositions(group);
  // Ready for the latency phase before A starts it: the sensor on ball 0
  // watches, and leaving the batched mode hands the resolved addresses'
  // notes back to the table of replicated fields (a pass over every
  // particle that is no part of a write's latency).
  group->setBatchedNotify(root, FALSE);
  char caughtUp = 1;  // lets A start the latency phase on an idle pipe
  if (write(toParent, &caughtUp, 1) != 1) return 1;
  Results r{};
  r.applied = int64_t(particles) * rounds;
  for (int i = 0; i < particles; ++i)
    if (balls[size_t(i)]->translation.getValue() !=
            SbVec3f(float(rounds - 1), float(i), 0.5f) &&
        i != 0)
      ++r.wrongValues;
  r.layerSeconds = std::chrono::duration<double>(receiver.end - receiver.begin).count();
  r.firstRoundSeconds =
      std::chrono::duration<double>(receiver.begin - receiver.warmBegin).count();
  r.appCpuSeconds = receiver.appCpuEnd - receiver.appCpuBegin;
  r.processCpuSeconds = receiver.cpuEnd - receiver.cpuBegin;
  if (layerOnly) {
    if (write(toParent, &r, sizeof r) != ssize_t(sizeof r)) return 1;
    group->deactivate();
    SoNetwork::disconnectAllComputers(1000, 0);
    root->unref();
    return 0;
  }

  while (!receiver.latencyDone) spin(group);
  std::vector<double> &l = receiver.latencies;
  std::sort(l.begin(), l.end());
  r.latencyCount = int(l.size());
  if (!l.empty()) {
    r.p50us = l[l.size() / 2];
    r.p99us = l[std::min(l.size() - 1, l.size() * 99 / 100)];
    r.maxus = l.back();
  }

  // A member's own write, with the sequencer's application thread slow.
  {
    std::vector<double> own;
    for (int k = 0; k < kOwnSamples; ++k) {
      Clock::time_point t0 = Clock::now();
      SbVec3f value = encodeTime(nowNs());
      publish(root, balls[1], 1, value);
      while (balls[1]->translation.getValue() != value &&
             Clock::now() - t0 < std::chrono::seconds(2))
        spin(group);
      own.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(own.begin(), own.end());
    r.ownCount = int(own.size());
    r.ownP50us = own[own.size() / 2];
    r.ownP99us = own[std::min(own.size() - 1, own.size() * 99 / 100)];
  }

  // Coin's own cost of the same field changes, for reference.
  Clock::time_point plainStart = Clock::now();
  for (int round = 0; round < rounds; ++round)
    for (int i = 0; i < particles; ++i)
      balls[size_t(i)]->translation.setValue(float(round), float(i), 0.25f);
  r.plainSetSeconds = std::chrono::duration<double>(Clock::now() - plainStart).count();
  sensor.detach();
  plainStart = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < particles; ++i) {
      SoSFVec3f &field = balls[size_t(i)]->translation;
      field.enableNotify(FALSE);
      field.setValue(float(round), float(i), 0.75f);
      field.enableNotify(TRUE);
    }
    root->touch();
  }
  r.quietSetSeconds = std::chrono::duration<double>(Clock::now() - plainStart).count();

  // Baseline: read the same bytes from a plain socket.
  uint16_t rawPort;
  int64_t rawBytes;
  if (!readAll(fromParent, &rawPort, sizeof rawPort) ||
      !readAll(fromParent, &rawBytes, sizeof rawBytes))
    return 1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(rawPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 1;
  std::vector<uint8_t> buffer(256 << 10);
  uint64_t checksum = 0;
  // Reads one stream of rawBytes; returns its seconds from the first byte,
  // or a negative value when the stream breaks.
  auto readStream = [&]() -> double {
    int64_t got = 0;
    Clock::time_point first;
    while (got < rawBytes) {
      size_t want = std::min(buffer.size(), size_t(rawBytes - got));
      ssize_t n = read(fd, buffer.data(), want);  // not into the next stream
      if (n <= 0) return -1.0;
      if (got == 0) first = Clock::now();
      for (ssize_t k = 0; k < n; ++k) checksum += buffer[size_t(k)];
      got += n;
    }
    return std::chrono::duration<double>(Clock::now() - first).count();
  };
  r.rawSeconds = readStream();
  if (r.rawSeconds < 0) return 1;
  r.rawBytes = rawBytes + int64_t(checksum & 0);
  // Then the same bytes again, written one update at a time.
  r.rawSmallSeconds = readStream();
  if (r.rawSmallSeconds < 0) return 1;
  close(fd);
  if (write(toParent, &r, sizeof r) != ssize_t(sizeof r)) return 1;
  group->deactivate();
  SoNetwork::disconnectAllComputers(1000, 0);
  root->unref();
  return 0;
}

// ------------------------------------------------------------------ A

// The measured rounds' rate on B, and the first round's beside it.
void printLayerRate(const Results &r, int particles, double scheduleSeconds) {
  std::printf("layer:    %.0f applied position updates/s (%.3f s on B; A scheduled "
              "and sent in %.3f s)%s\n",
              double(r.applied) / r.layerSeconds, r.layerSeconds, scheduleSeconds,
              r.wrongValues ? "  WRONG VALUES" : "");
  std::printf("first:    %.0f updates/s in the round before (each address resolved "
              "and each table grown once; %.3f s)\n",
              double(particles) / r.firstRoundSeconds, r.firstRoundSeconds);
}

int runSender(int toChild, int fromChild, int particles, int rounds,
              Summary &summary) {
  SoDB::init();
  SoNetwork::init();
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  group->setGroupKey(benchKey);
  std::vector<SoTranslation *> balls;
  SoSeparator *root = buildParticles(particles, balls);
  group->appendToDict(root);
  group->setBatchedNotify(root, TRUE);
  if (benchRights) {
    registerRights(group, root, particles, SoNetwork::getThisComputer()->getId());
    for (const char *name : {"warmBegin", "benchBegin", "benchEnd", "latencyBegin", "latencyEnd"})
      SbTransaction::registerCallback(name, noCallback);
  }
  if (!group->startListening(0)) return 1;
  uint16_t port = group->getListeningAddress().getPort();
  if (write(toChild, &port, sizeof port) != ssize_t(sizeof port)) return 1;
  auto joinDeadline = Clock::now() + std::chrono::seconds(20);
  while (group->computer.getLength() < 2) {
    group->process();
    SoNetwork::sleep(1);
    if (Clock::now() > joinDeadline) return 1;
  }

  // 1. Throughput. A first round writes every particle once, as a
  // simulation's first tick does: its addresses are resolved on both
  // computers and the tables of what is written grow to their size (fresh
  // memory, a page fault a page). It is timed on its own; the measured
  // rounds are a simulation that runs.
  BehindCount behind;
  marker(group, "warmBegin");
  for (int i = 0; i < particles; ++i)
    publishObeying(group, root, balls[size_t(i)], i, SbVec3f(-1.0f, float(i), 0.5f),
                   behind);
  group->process();
  behind = BehindCount();
  int64_t sentBefore = tnGet(SoNetworkCounter::BYTES_SENT);
  const double appCpuBefore = cpuSeconds(RUSAGE_THREAD);
  const double cpuBefore = cpuSeconds(RUSAGE_SELF);
  Clock::time_point start = Clock::now();
  marker(group, "benchBegin");
  group->process();
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < particles; ++i)
      publishObeying(group, root, balls[size_t(i)], i, SbVec3f(float(r), float(i), 0.5f),
                     behind);
    group->process();
  }
  marker(group, "benchEnd");
  group->process();
  double scheduleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double appCpu = cpuSeconds(RUSAGE_THREAD) - appCpuBefore;
  const double processCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;

  // 2. Latency, with both sides in their process() loops, once B has
  // applied everything of the first phase.
  pollfd caughtUp{fromChild, POLLIN, 0};
  while (poll(&caughtUp, 1, 0) == 0) group->process();
  char byte;
  if (!readAll(fromChild, &byte, 1)) return 1;
  if (layerOnly) {
    Results r{};
    if (!readAll(fromChild, &r, sizeof r)) return 1;
    const double updates = double(int64_t(particles) * rounds);
    printLayerRate(r, particles, scheduleSeconds);
    std::printf("CPU:      A %.0f ns per update on its application thread, %.0f ns "
                "in all; B %.0f ns and %.0f ns\n",
                1e9 * appCpu / updates, 1e9 * processCpu / updates,
                1e9 * r.appCpuSeconds / updates, 1e9 * r.processCpuSeconds / updates);
    std::printf("behind:   A was told so %lld times (%lld writes refused and written "
                "again)\n",
                static_cast<long long>(behind.behind),
                static_cast<long long>(behind.refused));
    summary.updatesPerSecond = double(r.applied) / r.layerSeconds;
    group->deactivate();
    SoNetwork::disconnectAllComputers(1000, 0);
    root->unref();
    return r.wrongValues ? 3 : 0;
  }
  marker(group, "latencyBegin");
  Clock::time_point next = Clock::now();
  for (int k = 0; k < kLatencySamples;) {
    group->process();
    if (Clock::now() >= next) {
      publish(root, balls[0], 0, encodeTime(nowNs()));
      ++k;
      next += kLatencyInterval;
    }
  }
  marker(group, "latencyEnd");
  group->process();
  int64_t layerBytes = tnGet(SoNetworkCounter::BYTES_SENT) - sentBefore;

  // 3. Baseline: the layer's bytes per update, in chunks of one round.
  int64_t updates = int64_t(particles) * rounds;
  int64_t bytesPerUpdate = 0;
  {
    // Bytes of the throughput phase alone: everything sent minus the
    // latency phase's share, estimated from its update count.
    bytesPerUpdate = layerBytes / (updates + kLatencySamples);
  }
  uint16_t rawPort;
  int listener = listenRaw(rawPort);
  int64_t rawBytes = bytesPerUpdate * updates;
  if (write(toChild, &rawPort, sizeof rawPort) != ssize_t(sizeof rawPort) ||
      write(toChild, &rawBytes, sizeof rawBytes) != ssize_t(sizeof rawBytes))
    return 1;
  // Keep serving the group while the child finishes the latency phase and
  // measures its own writes: as a slow renderer, 10 process() calls a
  // second.
  pollfd p{listener, POLLIN, 0};
  while (poll(&p, 1, 0) == 0) {
    group->process();
    std::this_thread::sleep_for(kSlowFrame);
  }
  int fd = accept(listener, nullptr, nullptr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<uint8_t> chunk(size_t(bytesPerUpdate * particles), 0x5a);
  for (int r = 0; r < rounds; ++r) {
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = write(fd, chunk.data() + off, chunk.size() - off);
      if (n <= 0) return 1;
      off += size_t(n);
    }
  }

  for (int64_t k = 0; k < updates; ++k) {
    size_t off = 0;
    while (off < size_t(bytesPerUpdate)) {
      ssize_t n = write(fd, chunk.data() + off, size_t(bytesPerUpdate) - off);
      if (n <= 0) return 1;
      off += size_t(n);
    }
  }

  Results r{};
  pollfd q{fromChild, POLLIN, 0};
  while (poll(&q, 1, 0) == 0) group->process();
  if (!readAll(fromChild, &r, sizeof r)) return 1;
  close(fd);
  close(listener);

  double layerRate = double(r.applied) / r.layerSeconds;
  double rawRate = double(r.rawBytes / bytesPerUpdate) / r.rawSeconds;
  std::printf("particles %d, rounds %d, %lld updates, %lld bytes per update on the wire\n",
              particles, rounds, static_cast<long long>(updates),
              static_cast<long long>(bytesPerUpdate));
  printLayerRate(r, particles, scheduleSeconds);
  // Unlike the rate, the processor time per update hardly depends on what
  // else runs on the machine.
  std::printf("CPU:      A (schedules, orders, applies its own) %.0f ns per update "
              "on its application thread, %.0f ns in all; B (applies) %.0f ns "
              "and %.0f ns\n",
              1e9 * appCpu / double(updates), 1e9 * processCpu / double(updates),
              1e9 * r.appCpuSeconds / double(updates),
              1e9 * r.processCpuSeconds / double(updates));
  std::printf("behind:   A was told so %lld times (%lld writes refused and written "
              "again)\n",
              static_cast<long long>(behind.behind), static_cast<long long>(behind.refused));
  std::printf("raw TCP:  %.0f updates/s of the same bytes (%.3f s)\n", rawRate,
              r.rawSeconds);
  std::printf("ratio:    %.1f %% of the raw TCP baseline\n", 100.0 * layerRate / rawRate);
  std::printf("raw TCP, one write() per update: %.0f updates/s (the layer "
              "batches; it reaches %.0f %% of this)\n",
              double(updates) / r.rawSmallSeconds,
              100.0 * layerRate / (double(updates) / r.rawSmallSeconds));
  std::printf("Coin:     %.0f plain setValue calls/s on B's scene (the layer "
              "reaches %.1f %% of it)\n",
              double(r.applied) / r.plainSetSeconds,
              100.0 * layerRate / (double(r.applied) / r.plainSetSeconds));
  std::printf("Coin:     %.0f plain setValue calls/s without notification, one "
              "touch per round (the layer reaches %.1f %% of it)\n",
              double(r.applied) / r.quietSetSeconds,
              100.0 * layerRate / (double(r.applied) / r.quietSetSeconds));
  std::printf("latency:  p50 %.1f us, p99 %.1f us, max %.1f us (%d samples)\n",
              r.p50us, r.p99us, r.maxus, r.latencyCount);
  std::printf("own write on a member, sequencer's application at 10 frames/s: "
              "p50 %.1f us, p99 %.1f us (%d samples)\n",
              r.ownP50us, r.ownP99us, r.ownCount);
  summary.updatesPerSecond = layerRate;
  summary.p50us = r.p50us;
  summary.ownP50us = r.ownP50us;
  group->deactivate();
  SoNetwork::disconnectAllComputers(1000, 0);
  root->unref();
  return r.wrongValues ? 3 : 0;
}

// One measurement in processes of its own (the layer is process-wide):
// A in a child that forks B. Fills summary; returns the exit code.
int runPair(int particles, int rounds, Summary &summary) {
  int result[2];
  if (pipe(result) != 0) return 1;
  std::fflush(stdout);
  pid_t a = fork();
  if (a == 0) {
    close(result[0]);
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) _exit(1);
    pid_t child = fork();
    if (child == 0) {
      close(down[1]);
      close(up[0]);
      _exit(runReceiver(down[0], up[1], particles, rounds));
    }
    close(down[0]);
    close(up[1]);
    Summary s;
    int code = runSender(down[1], up[0], particles, rounds, s);
    std::fflush(stdout);
    int status = 0;
    close(down[1]);
    waitpid(child, &status, 0);
    if (!code) code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (write(result[1], &s, sizeof s) != ssize_t(sizeof s)) code = 1;
    _exit(code);
  }
  close(result[1]);
  bool got = readAll(result[0], &summary, sizeof summary);
  close(result[0]);
  int status = 0;
  waitpid(a, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return code ? code : (got ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv) {
  setenv("CVE_VERIFY_TRANSACTION_EXECUTION", "0", 1);  // as the program runs
  int particles = argc > 1 ? std::atoi(argv[1]) : 40000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 25;
  std::string modes = argc > 3 ? argv[3] : "both";
  const std::string phases = argc > 4 ? argv[4] : "all";
  const std::string rights = argc > 5 ? argv[5] : "none";
  layerOnly = phases == "layer";
  if (particles < (rights == "none" ? 1 : 3) || rounds < 1 ||
      (modes != "open" && modes != "closed" && modes != "both") ||
      (phases != "all" && phases != "layer") ||
      (rights != "none" && rights != "rights" && rights != "compare")) {
    std::fprintf(stderr, "usage: network_bench [particles >= 3] [rounds] "
                         "[open|closed|both] [all|layer] [none|rights|compare]\n");
    return 2;
  }
  if (rights == "compare") {
    Summary without, with;
    std::printf("--- open group, no write rights\n");
    if (int code = runPair(particles, rounds, without)) return code;
    benchRights = true;
    std::printf("--- open group, write rights checked\n");
    if (int code = runPair(particles, rounds, with)) return code;
    std::printf("--- rights beside none\n");
    std::printf("updates:  with rights %.0f/s, without %.0f/s: %.1f %% of the "
                "throughput without\n",
                with.updatesPerSecond, without.updatesPerSecond,
                100.0 * with.updatesPerSecond / without.updatesPerSecond);
    std::printf("latency:  p50 with rights %.1f us, without %.1f us; own write p50 "
                "with %.1f us, without %.1f us\n",
                with.p50us, without.p50us, with.ownP50us, without.ownP50us);
    return 0;
  }
  benchRights = rights == "rights";
  Summary open, closed;
  if (modes != "closed") {
    std::printf("--- open group\n");
    if (int code = runPair(particles, rounds, open)) return code;
  }
  if (modes != "open") {
    static const char kMaterial[] = "network_bench's group key, not a secret";
    benchKey = vnet::GroupKey::fromMaterial(
        reinterpret_cast<const uint8_t *>(kMaterial), sizeof kMaterial - 1);
    if (!benchKey) {
      std::fprintf(stderr, "network_bench: no group key (libsodium unusable)\n");
      return 1;
    }
    std::printf("--- closed group (a group key: every frame sealed and opened)\n");
    if (int code = runPair(particles, rounds, closed)) return code;
  }
  if (modes == "both" && !layerOnly) {
    std::printf("--- closed beside open\n");
    std::printf("updates:  closed %.0f/s, open %.0f/s: %.1f %% of the open group's "
                "throughput\n",
                closed.updatesPerSecond, open.updatesPerSecond,
                100.0 * closed.updatesPerSecond / open.updatesPerSecond);
    std::printf("latency:  p50 closed %.1f us, open %.1f us; own write p50 closed "
                "%.1f us, open %.1f us\n",
                closed.p50us, open.p50us, closed.ownP50us, open.ownP50us);
  }
  return 0;
}
