// Failover time of the network layer: groups of three computers (forked
// processes on loopback) in which every computer writes a position every
// 2 ms; the sequencer is killed (SIGKILL) or stopped (SIGSTOP: it falls
// silent, as when its link goes down), and the time from then to the first
// transaction ordered by the new sequencer is taken on every survivor. The
// figure of a round is the latest survivor's.
//
// Usage: failover_bench [rounds] [failure timeout in s] [kill|stop]
//        (defaults 20, 10 = the program's default, kill)
#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoSeparator.h>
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
#include <string>
#include <thread>
#include <vector>

#include "SoNetwork.h"

namespace {

using Clock = std::chrono::steady_clock;
// The sequencer that is lost and two survivors.
constexpr int kComputers = 3;
constexpr auto kWriteInterval = std::chrono::milliseconds(2);

// The parent and its children compare these times directly, which works because the steady clock
// is shared by the processes of one machine.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// Each forked computer sets its own copy of these four; in the parent they keep their initial
// values.
SoDistributionGroup *group = nullptr;
uint64_t firstSequencer = 0;
bool reported = false;
int toParent = -1;

// Writes straight to the pipe, one call per line, past the stdio buffers copied by fork(). A
// failed write ends the computer.
void say(const std::string &line) {
  std::string text = line + "\n";
  if (write(toParent, text.data(), text.size()) < 0) _exit(1);
}

// Runs for the group's "tick" transactions. Computer 0 is taken as the sequencer, so the first
// tick seen with another id there marks the end of the failover. Nothing is reported before the
// group was complete, and only one "first" line is sent.
void onTick(SbTransaction *, SbTransaction *, void *, unsigned) {
  if (reported || firstSequencer == 0) return;
  if (group->computer[0]->getId() != firstSequencer) {
    reported = true;
    say("first " + std::to_string(nowNs()));
  }
}

// The whole life of a child: it reports "port", then "ready", then at most one "first", and loops
// until a signal or _exit ends it. A joinPort of 0 means that it starts the group instead of
// joining one.
[[noreturn]] void computer(int out, uint16_t joinPort, double timeout) {
  toParent = out;
  SoDB::init();
  SoNetwork::init();
  group = SoNetwork::getDefaultDistributionGroup();
  group->peerTimeout = SbTime(timeout);
  group->connectRetries = 0;
  auto *root = new SoSeparator;
  root->ref();
  auto *slot = new SoTranslation;
  root->addChild(slot);
  group->appendToDict(root);
  SbTransaction::registerCallback("tick", onTick);
  if (!group->startListening(0)) _exit(1);
  say("port " + std::to_string(group->getListeningAddress().getPort()));
  if (joinPort) {
    SbInetAddr address;
    address.setString("127.0.0.1");
    address.setPort(joinPort);
    if (!group->connect(address)) _exit(1);
  }
  Clock::time_point next = Clock::now();
  float x = 0;
  for (;;) {
    group->process();
    // firstSequencer also serves as the flag that "ready" was sent, so this happens once.
    if (firstSequencer == 0 && group->computer.getLength() == kComputers) {
      firstSequencer = group->computer[0]->getId();
      say("ready");
    }
    if (Clock::now() >= next) {
      // Advances from the planned time, not from now, so a late pass is made up by writes in the
      // following passes and the mean rate holds.
      next += kWriteInterval;
      SbTransaction *t = new SbTransaction(group);
      t->setCommitCallback("tick");
      SbIntList path;
      // The path [0] names slot, the first child of root.
      path.append(0);
      transactionWrite(slot->translation, SbVec3f(x += 1, 0, 0), t, root, path);
      t->schedule();
    }
    // This pause limits the resolution of the measurement: a new tick may wait about 200 us before
    // process() sees it.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

struct Child {
  pid_t pid = -1;
  int from = -1;
  std::string buffered;
};

// The parent closes the write end before the next fork, so no later child inherits it and the
// death of this child shows as end of file on c.from.
Child spawn(uint16_t joinPort, double timeout) {
  int p[2];
  if (pipe(p) != 0) std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    close(p[0]);
    computer(p[1], joinPort, timeout);
  }
  close(p[1]);
  c.from = p[0];
  return c;
}

// The next line from a child, or "" after the limit.
std::string lineFrom(Child &c, std::chrono::seconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // One read may bring several lines, such as "port 5000" and "ready"; what follows the first
    // newline stays in buffered for the next call.
    size_t end = c.buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = c.buffered.substr(0, end);
      c.buffered.erase(0, end + 1);
      return line;
    }
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - Clock::now()).count());
    if (ms <= 0) return "";
    pollfd fd{c.from, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (poll(&fd, 1, ms) <= 0) continue;
    char chunk[256];
    ssize_t n = read(c.from, chunk, sizeof chunk);
    // End of file or an error gives "" as well, so callers treat a dead child like a silent one.
    if (n <= 0) return "";
    c.buffered.append(chunk, size_t(n));
  }
}

// Also used for a computer that was killed already: its pid stays reserved until waitpid(), so the
// signals cannot reach another process.
void end(Child &c) {
  kill(c.pid, SIGKILL);
  kill(c.pid, SIGCONT);
  waitpid(c.pid, nullptr, 0);
  close(c.from);
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  double timeout = argc > 2 ? std::atof(argv[2]) : 10.0;
  bool stop = argc > 3 && std::strcmp(argv[3], "stop") == 0;
  std::printf("failover_bench: %d rounds, failure timeout %.1f s, sequencer %s\n", rounds,
              timeout, stop ? "stopped (silent)" : "killed");
  std::fflush(stdout);  // before the children inherit the buffer
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Child> group;
    group.push_back(spawn(0, timeout));
    std::string port = lineFrom(group[0], std::chrono::seconds(10));
    if (port.rfind("port ", 0) != 0) {
      std::printf("the first computer did not start\n");
      return 1;
    }
    uint16_t first = uint16_t(std::atoi(port.c_str() + 5));
    for (int i = 1; i < kComputers; ++i) {
      group.push_back(spawn(first, timeout));
      // The line must be taken off even though its port is not needed, or the check for "ready"
      // below would read it instead.
      lineFrom(group.back(), std::chrono::seconds(10));  // its port
    }
    bool ready = true;
    // After the first failure the && skips the remaining waits.
    for (Child &c : group) ready = ready && lineFrom(c, std::chrono::seconds(15)) == "ready";
    if (!ready) {
      std::printf("round %d: the group did not form\n", round + 1);
      for (Child &c : group) end(c);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before the signal, so the time of sending it counts as part of the failover.
    int64_t lost = nowNs();
    kill(group[0].pid, stop ? SIGSTOP : SIGKILL);
    int64_t latest = 0;
    for (int i = 1; i < kComputers; ++i) {
      // Waits well past the failure timeout: with 10 s the limit is 40 s.
      std::string line = lineFrom(group[size_t(i)], std::chrono::seconds(int(timeout) + 30));
      if (line.rfind("first ", 0) != 0) {
        std::printf("round %d: computer %d did not go on\n", round + 1, i);
        for (Child &c : group) end(c);
        return 1;
      }
      latest = std::max<int64_t>(latest, std::atoll(line.c_str() + 6));
    }
    // From ns to ms: a loss at 1,000 ms with survivors reporting at 11,200 and 11,250 ms gives
    // 10,250 ms.
    times.push_back(double(latest - lost) / 1e6);
    std::printf("round %2d: %.1f ms\n", round + 1, times.back());
    std::fflush(stdout);
    for (Child &c : group) end(c);
  }
  std::sort(times.begin(), times.end());
  // p50 is the element at half the size: with 20 rounds index 10, the eleventh smallest.
  std::printf("failover time (kill/stop to the first newly ordered transaction on every "
              "survivor): p50 %.1f ms, max %.1f ms over %zu rounds\n",
              times[times.size() / 2], times.back(), times.size());
  return 0;
}
