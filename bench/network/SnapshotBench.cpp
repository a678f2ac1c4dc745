// An observer joining a running group: four member processes on loopback
// tick like the program (each pass publishes every position of its own
// block of particles, one transaction each, then processes the group's
// traffic); after a few seconds an observer joins. Measured: the snapshot's
// size, the time from connect() to caught up (the snapshot applied), what
// taking and applying it cost the two application threads, and the members'
// tick rate before, while and after the observer catches up, in the same run.
//
// Usage: snapshot_bench [particles per member, comma-separated]
//                       [seconds before the observer joins]
//                       [positions each member publishes per second, 0:
//                        as fast as it can]
//        (defaults 1000,10000, 4 and 20000: 20 and 2 ticks/s)
#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SoNetwork.h"
#include "TickingMembers.h"

namespace {

using namespace ticking;
constexpr int kMembers = 4;

[[noreturn]] void member(int out, uint16_t joinPort, int particles, double tickRate) {
  toParent = out;
  setenv("CVE_VERIFY_TRANSACTION_EXECUTION", "0", 1);
  SoDB::init();
  SoNetwork::init();
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  group->connectRetries = 0;
  listenAndJoin(group, joinPort, kMembers);
  Scene s = buildScene(group, kMembers * particles);
  const int first = group->getThisComputerIndex() * particles;
  say("ready");
  uint32_t seed = uint32_t(getpid());
  bool snapshotTold = false;
  const auto tickTime = std::chrono::nanoseconds(
      tickRate > 0 ? int64_t(1e9 / tickRate) : 0);
  Clock::time_point nextTick = Clock::now();
  for (uint64_t tick = 1;; ++tick) {
    // The tick rate asked for (the program's --delay); the group's traffic
    // is processed meanwhile.
    while (Clock::now() < nextTick) {
      group->process();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    nextTick = std::max(nextTick + tickTime, Clock::now() - tickTime);
    const int published = publishTick(s, first, particles, tick, seed);
    group->process();
    std::this_thread::yield();  // the program's --delay 0
    say("t " + std::to_string(nowNs()) + " " + std::to_string(published));
    if (!snapshotTold && tnGet(SoNetworkCounter::SNAPSHOT_BYTES) > 0) {
      snapshotTold = true;
      say("taken " + std::to_string(tnGet(SoNetworkCounter::SNAPSHOT_BYTES)) + " " + std::to_string(tnGet(SoNetworkCounter::SNAPSHOT_VALUES)) +
          " " + std::to_string(tnGet(SoNetworkCounter::SNAPSHOT_MICROS)));
    }
  }
}

[[noreturn]] void observer(int out, uint16_t port, int particles) {
  toParent = out;
  setenv("CVE_VERIFY_TRANSACTION_EXECUTION", "0", 1);
  SoDB::init();
  SoNetwork::init();
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  group->connectRetries = 0;
  group->setObserver(TRUE);
  SbInetAddr address;
  address.setString("127.0.0.1");
  address.setPort(port);
  int64_t start = nowNs();
  if (!group->connect(address)) {
    say("failed " + std::string(group->getJoinErrorText().getString()));
    _exit(1);
  }
  int64_t connected = nowNs();
  // The program sizes its scene from the list it was given.
  Scene s = buildScene(group, group->computer.getLength() * particles);
  int64_t built = nowNs();
  int64_t nextNote = nowNs();
  while (!group->isCaughtUp()) {
    if (getenv("SNAPSHOT_BENCH_TRACE") && nowNs() > nextNote) {
      nextNote += 250'000'000;
      std::fprintf(stderr, "observer +%lld ms: received %lld B, %lld entries waiting, %lld B\n",
                   (long long)((nowNs() - start) / 1000000), (long long)tnGet(SoNetworkCounter::BYTES_RECEIVED),
                   (long long)tnGet(SoNetworkCounter::WAITING_ENTRIES), (long long)tnGet(SoNetworkCounter::WAITING_BYTES));
    }
    if (group->process() == SoDistributionGroup::NOT_ACTIVE) {
      say("failed the group ended");
      _exit(1);
    }
  }
  int64_t caught = nowNs();
  say("observer " + std::to_string(start) + " " + std::to_string(connected) + " " +
      std::to_string(built) + " " + std::to_string(caught) + " " + std::to_string(tnGet(SoNetworkCounter::SNAPSHOT_BYTES)) + " " +
      std::to_string(tnGet(SoNetworkCounter::SNAPSHOT_VALUES)) + " " + std::to_string(tnGet(SoNetworkCounter::SNAPSHOT_MICROS)));
  for (;;) {
    group->process();
    std::this_thread::yield();
  }
}

struct Child {
  pid_t pid = -1;
  int from = -1;
  std::string buffered;
  std::vector<int64_t> ticks;
  std::vector<int> published;  // positions published in each tick
  std::string taken;
  std::vector<std::string> said;
};

// Snapshot figures ("taken ...") from the member that took one.
bool readTaken(Child &c, const std::string &line) {
  if (line.rfind("taken ", 0) != 0) return false;
  c.taken = line.substr(6);
  return true;
}

bool pump(std::vector<Child> &children, Clock::time_point deadline, int watch,
          std::string *found, const char *prefix) {
  return ticking::pump(children, deadline, watch, found, prefix, readTaken);
}

void end(Child &c) {
  int status = 0;
  if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
    std::printf("a child had ended: %s %d\n", WIFSIGNALED(status) ? "signal" : "exit",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  } else {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
  }
  close(c.from);
}

// The longest time between two ticks of a member that ends within [from, to].
double longestTick(const Child &c, int64_t from, int64_t to) {
  double longest = 0;
  for (size_t i = 1; i < c.ticks.size(); ++i)
    if (c.ticks[i] >= from && c.ticks[i - 1] <= to)
      longest = std::max(longest, double(c.ticks[i] - c.ticks[i - 1]) / 1e6);
  return longest;
}

double medianTick(const Child &c, int64_t from, int64_t to) {
  std::vector<double> gaps;
  for (size_t i = 1; i < c.ticks.size(); ++i)
    if (c.ticks[i - 1] >= from && c.ticks[i] < to)
      gaps.push_back(double(c.ticks[i] - c.ticks[i - 1]) / 1e6);
  if (gaps.empty()) return 0;
  std::sort(gaps.begin(), gaps.end());
  return gaps[gaps.size() / 2];
}

bool runOnce(int particles, double before, double positionsPerMember) {
  const double tickRate = positionsPerMember > 0 ? positionsPerMember / particles : 0;
  if (tickRate > 0)
    std::printf("\n%d members x %d particles at %.1f ticks/s, observer joins after %.0f s\n",
                kMembers, particles, tickRate, before);
  else
    std::printf("\n%d members x %d particles as fast as they go, observer joins after "
                "%.0f s\n", kMembers, particles, before);
  std::fflush(stdout);
  std::vector<Child> children;
  const uint16_t port = startMembers(children, kMembers, [&](uint16_t joinPort) {
    return spawn<Child>([&](int out) { member(out, joinPort, particles, tickRate); });
  }, readTaken);
  if (!port) {
    for (Child &c : children) end(c);
    return false;
  }
  std::string line;
  pump(children, Clock::now() + std::chrono::milliseconds(int(before * 1000)), -1, nullptr,
       nullptr);
  children.push_back(spawn<Child>([&](int out) { observer(out, port, particles); }));
  bool ok = pump(children, Clock::now() + std::chrono::seconds(120), kMembers, &line,
                 "observer ");
  if (ok) {
    std::istringstream in(line);
    std::string word;
    int64_t start, connected, built, caught, bytes, values, applyUs;
    in >> word >> start >> connected >> built >> caught >> bytes >> values >> applyUs;
    // Ticks after it for the rate afterwards.
    pump(children, Clock::now() + std::chrono::seconds(2), -1, nullptr, nullptr);
    const int64_t window = 2'000'000'000;
    // At least a second around the catching up, so a rate can be taken.
    const int64_t duringEnd = std::max(caught, start + 1'000'000'000);
    // Taken by the member that feeds the observer (the sequencer sends it
    // on to another member).
    std::string taken;
    size_t feeder = 0;
    for (size_t k = 0; k < size_t(kMembers) && taken.empty(); ++k)
      if (!children[k].taken.empty()) {
        taken = children[k].taken;
        feeder = k;
      }
    std::printf("snapshot: %lld values, %.2f MiB (%.1f bytes a value); taken on member "
                "%zu's application thread in %s us of processor time\n",
                (long long)values, double(bytes) / (1 << 20),
                values ? double(bytes) / double(values) : 0.0, feeder,
                taken.empty() ? "?" : taken.substr(taken.rfind(' ') + 1).c_str());
    std::printf("observer: connect() %.1f ms; its scene built %.1f ms later; caught up "
                "%.1f ms after connect() was called, %.1f ms after the scene was built "
                "(applying it: %.1f ms of processor time)\n",
                double(connected - start) / 1e6, double(built - connected) / 1e6,
                double(caught - start) / 1e6, double(caught - built) / 1e6,
                double(applyUs) / 1e3);
    std::printf("members, before (2 s) / from connect() for max(1 s, until caught up) / "
                "after (2 s): ticks/s; positions published/s; median tick before, longest "
                "tick while catching up\n");
    double sum[3] = {0, 0, 0};
    for (int i = 0; i < kMembers; ++i) {
      const Child &c = children[size_t(i)];
      double w[3] = {writes(c, start - window, start), writes(c, start, duringEnd),
                     writes(c, caught, caught + window)};
      for (int k = 0; k < 3; ++k) sum[k] += w[k];
      std::printf("  member %d: %.1f / %.1f / %.1f ticks/s; %.0f / %.0f / %.0f positions/s; "
                  "%.1f ms, %.1f ms\n",
                  i, rate(c, start - window, start), rate(c, start, duringEnd),
                  rate(c, caught, caught + window), w[0], w[1], w[2],
                  medianTick(c, start - window, start), longestTick(c, start, caught));
    }
    std::printf("  the group: %.0f / %.0f / %.0f positions/s (during / before: %.0f %%)\n",
                sum[0], sum[1], sum[2], sum[0] > 0 ? 100.0 * sum[1] / sum[0] : 0.0);
  } else {
    std::printf("the observer did not catch up\n");
  }
  std::fflush(stdout);
  for (Child &c : children) end(c);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> sizes;
  std::string list = argc > 1 ? argv[1] : "1000,10000";
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (std::atoi(item.c_str()) > 0) sizes.push_back(std::atoi(item.c_str()));
  double before = argc > 2 ? std::atof(argv[2]) : 4.0;
  // Positions each member publishes per second (0: as fast as it can).
  double positions = argc > 3 ? std::atof(argv[3]) : 20000;
  std::printf("snapshot_bench: %d members on loopback, particles each:", kMembers);
  for (int n : sizes) std::printf(" %d", n);
  std::printf("\n");
  std::fflush(stdout);  // before the children inherit the buffer
  bool ok = true;
  for (int n : sizes) ok = runOnce(n, before, positions) && ok;
  return ok ? 0 : 1;
}
