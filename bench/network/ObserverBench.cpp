// Many observers on a running group: two member processes on loopback tick
// like the program (each pass publishes every position of its own block of
// particles, one transaction each, then processes the group's traffic),
// and a third process holds N observers: raw connections that speak the
// handshake and the observer's hello, follow a redirect, and then read the
// stream as fast as they can, all in one thread (epoll). Measured, for each
// N in a fresh group: the members' ticks and published positions per
// second, observers still watching at the end (the others were dropped as
// too slow), the bytes they read, and the processor time each process used
// (the load).
//
// Usage: observer_bench [observers, comma-separated] [particles per member]
//                       [ticks per second a member aims at, 0: as fast as
//                        it can] [seconds measured]
//        (defaults 0,100,1000, 1000, 25 and 8)
#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>
#include <Inventor/nodes/SoTranslation.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SoNetwork.h"
#include "TickingMembers.h"
#include "secure/KeyedHandshake.h"
#include "wire/Wire.h"

namespace {

using namespace ticking;
constexpr int kMembers = 2;

// Every process may hold a thousand connections.
void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

[[noreturn]] void member(int out, uint16_t joinPort, int particles, double tickRate) {
  toParent = out;
  setenv("CVE_VERIFY_TRANSACTION_EXECUTION", "0", 1);
  SoDB::init();
  SoNetwork::init();
  SoDistributionGroup *group = SoNetwork::getDefaultDistributionGroup();
  group->connectRetries = 0;
  group->setApplicationTag(uint64_t(particles));
  listenAndJoin(group, joinPort, kMembers);
  Scene s = buildScene(group, kMembers * particles);
  const int first = group->getThisComputerIndex() * particles;
  say("ready");
  uint32_t seed = uint32_t(getpid());
  const auto tickTime =
      std::chrono::nanoseconds(tickRate > 0 ? int64_t(1e9 / tickRate) : 0);
  Clock::time_point nextTick = Clock::now();
  for (uint64_t tick = 1;; ++tick) {
    while (Clock::now() < nextTick) {
      group->process();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    nextTick = std::max(nextTick + tickTime, Clock::now() - tickTime);
    const int published = publishTick(s, first, particles, tick, seed);
    group->process();
    std::this_thread::yield();
    say("t " + std::to_string(nowNs()) + " " + std::to_string(published));
  }
}

// One raw observer: the open group's handshake, the observer's hello, a
// redirect followed, then the stream read and thrown away.
struct Watcher {
  int fd = -1;
  uint64_t id = 0;
  std::unique_ptr<vnet::KeyedHandshake> opening;
  std::vector<uint8_t> head;  // frame bytes until the first frame is whole
  enum { GREETING, STREAMING, GONE } state = GREETING;
  int64_t lastBeat = 0;
};

// From the loopback address source (host order): the group limits how
// many observers one address may hold and how fast it may add them.
int connectTo(uint16_t port, uint32_t source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::vector<uint8_t> &bytes) {
  size_t sent = 0;
  for (int tries = 0; sent < bytes.size() && tries < 1000; ++tries) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) sent += size_t(n);
    else if (errno == EAGAIN || errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    } else {
      return false;
    }
  }
  return sent == bytes.size();
}

std::vector<uint8_t> frameOf(vnet::FrameType type, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out;
  size_t at = vnet::beginFrame(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  vnet::finishFrame(out, at);
  return out;
}

// Observers per source address: half of what the group lets one address
// hold, so neither its cap nor its rate of joins is what is measured.
constexpr uint64_t kObserversPerAddress = 32;
constexpr uint64_t kFirstObserverId = 0x0b5e'0000'0000'0001ULL;

void startWatcher(Watcher &w, uint16_t port, int epoll) {
  w.fd = connectTo(port, 0x7f02'0001u + uint32_t((w.id - kFirstObserverId) / kObserversPerAddress));
  if (w.fd < 0) {
    w.state = Watcher::GONE;
    return;
  }
  w.opening = std::make_unique<vnet::KeyedHandshake>(vnet::KeyedHandshake::INITIATOR, nullptr);
  w.head.clear();
  w.state = Watcher::GREETING;
  vnet::Hello hello;
  hello.id = w.id;
  hello.flags = vnet::HELLO_OBSERVER;
  std::vector<uint8_t> payload;
  vnet::encodeHello(payload, hello);
  std::vector<uint8_t> out = w.opening->start();
  std::vector<uint8_t> h = frameOf(vnet::FRAME_HELLO, payload);
  out.insert(out.end(), h.begin(), h.end());
  if (!sendAll(w.fd, out)) {
    close(w.fd);
    w.state = Watcher::GONE;
    return;
  }
  w.lastBeat = nowNs();
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = &w;
  epoll_ctl(epoll, EPOLL_CTL_ADD, w.fd, &e);
}

[[noreturn]] void observers(int out, uint16_t port, int count) {
  toParent = out;
  signal(SIGPIPE, SIG_IGN);
  const int epoll = epoll_create1(0);
  std::vector<Watcher> all(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) all[size_t(k)].id = kFirstObserverId + uint64_t(k);
  // At most this many greet at once: the group closes new connections
  // beyond its limit of unfinished ones.
  constexpr int kGreetingAtOnce = 24;
  int started = 0, greeting = 0, streaming = 0;
  int64_t bytes = 0;
  std::vector<char> buffer(1 << 18);
  std::vector<epoll_event> events(256);
  int64_t nextNote = nowNs() + 500'000'000;
  bool allTold = false;
  for (;;) {
    while (greeting < kGreetingAtOnce && started < count) {
      startWatcher(all[size_t(started++)], port, epoll);
      ++greeting;
    }
    int n = epoll_wait(epoll, events.data(), int(events.size()), 20);
    for (int i = 0; i < n; ++i) {
      Watcher &w = *static_cast<Watcher *>(events[size_t(i)].data.ptr);
      if (w.state == Watcher::GONE) continue;
      ssize_t got = recv(w.fd, buffer.data(), buffer.size(), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN)) {
        epoll_ctl(epoll, EPOLL_CTL_DEL, w.fd, nullptr);
        close(w.fd);
        if (w.state == Watcher::GREETING) --greeting;
        else --streaming;
        w.state = Watcher::GONE;
        continue;
      }
      if (got < 0) continue;
      bytes += got;
      if (w.state == Watcher::STREAMING) continue;
      const uint8_t *data = reinterpret_cast<const uint8_t *>(buffer.data());
      size_t size = size_t(got);
      if (w.opening->outcome() == vnet::KeyedHandshake::IN_PROGRESS) {
        vnet::KeyedHandshake::Step step = w.opening->receive(data, size);
        data += step.consumed;
        size -= step.consumed;
      }
      w.head.insert(w.head.end(), data, data + size);
      if (w.head.size() < vnet::kFrameHeaderSize) continue;
      const uint8_t type = w.head[4];
      const uint32_t length = uint32_t(w.head[0]) | uint32_t(w.head[1]) << 8 |
                              uint32_t(w.head[2]) << 16 | uint32_t(w.head[3]) << 24;
      if (type == vnet::FRAME_REDIRECT) {
        if (w.head.size() < vnet::kFrameHeaderSize + length) continue;
        vnet::WireReader r(w.head.data() + vnet::kFrameHeaderSize, length);
        uint32_t ip = 0;
        uint16_t to = 0;
        r.u32(ip);
        r.u16(to);
        epoll_ctl(epoll, EPOLL_CTL_DEL, w.fd, nullptr);
        close(w.fd);
        startWatcher(w, to, epoll);
        if (w.state == Watcher::GONE) --greeting;
        continue;
      }
      if (type == vnet::FRAME_WATCH) {
        w.state = Watcher::STREAMING;
        w.head.clear();
        w.head.shrink_to_fit();
        --greeting;
        ++streaming;
        continue;
      }
      // A refusal or anything else: this one is done.
      epoll_ctl(epoll, EPOLL_CTL_DEL, w.fd, nullptr);
      close(w.fd);
      --greeting;
      w.state = Watcher::GONE;
    }
    const int64_t now = nowNs();
    // Heartbeats: an observer that says nothing counts as lost.
    static const std::vector<uint8_t> beat = frameOf(vnet::FRAME_HEARTBEAT, {});
    for (Watcher &w : all)
      if (w.state == Watcher::STREAMING && now - w.lastBeat > 1'000'000'000) {
        w.lastBeat = now;
        ::send(w.fd, beat.data(), beat.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    if (!allTold && started == count && greeting == 0) {
      allTold = true;
      say("watching " + std::to_string(streaming) + " " + std::to_string(now));
    }
    if (now > nextNote) {
      nextNote = now + 500'000'000;
      say("o " + std::to_string(now) + " " + std::to_string(streaming) + " " +
          std::to_string(bytes));
    }
  }
}

struct Child {
  pid_t pid = -1;
  int from = -1;
  std::string buffered;
  std::vector<int64_t> ticks;
  std::vector<int> published;
  std::vector<std::string> said;
  // Observers: the last "o" line.
  int64_t lastAt = 0, lastStreaming = 0, lastBytes = 0;
  std::vector<std::array<int64_t, 3>> notes;
};

// The observers' process says "o TIME WATCHING BYTES" now and then.
bool readNote(Child &c, const std::string &line) {
  if (line.rfind("o ", 0) != 0) return false;
  std::istringstream in(line.substr(2));
  std::array<int64_t, 3> note{};
  in >> note[0] >> note[1] >> note[2];
  c.notes.push_back(note);
  return true;
}

bool pump(std::vector<Child> &children, Clock::time_point deadline, int watch,
          std::string *found, const char *prefix) {
  return ticking::pump(children, deadline, watch, found, prefix, readNote);
}

void end(Child &c) {
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  close(c.from);
}

// Processor time of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && in >> field; ++k) {
    if (k == 14) utime = std::atol(field.c_str());
    if (k == 15) stime = std::atol(field.c_str());
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Result {
  double ticks[kMembers] = {};
  double positions = 0;
};

bool runCase(int count, int particles, double tickRate, double seconds, Result &result) {
  std::printf("\n%d observers: %d members x %d particles, %s\n", count, kMembers, particles,
              tickRate > 0 ? (std::to_string(int(tickRate)) + " ticks/s aimed at").c_str()
                           : "ticking as fast as they can");
  std::fflush(stdout);
  std::vector<Child> children;
  const uint16_t port = startMembers(children, kMembers, [&](uint16_t joinPort) {
    return spawn<Child>([&](int out) { member(out, joinPort, particles, tickRate); });
  }, readNote);
  if (!port) {
    for (Child &c : children) end(c);
    return false;
  }
  std::string line;
  // The group settles.
  pump(children, Clock::now() + std::chrono::seconds(2), -1, nullptr, nullptr);
  int64_t from = nowNs();
  int joined = 0;
  double joinSeconds = 0;
  if (count > 0) {
    children.push_back(spawn<Child>([&](int out) { observers(out, port, count); }));
    if (!pump(children, Clock::now() + std::chrono::seconds(120), kMembers, &line,
              "watching ")) {
      std::printf("the observers did not all get an answer\n");
      for (Child &c : children) end(c);
      return false;
    }
    std::istringstream in(line.substr(9));
    int64_t at = 0;
    in >> joined >> at;
    joinSeconds = double(at - from) / 1e9;
    // While they came: snapshots, redirects, the first drops.
    pump(children, Clock::now(), -1, nullptr, nullptr);
    if (at - from > 500'000'000) {
      std::printf("while they came (%.1f s):", joinSeconds);
      for (int i = 0; i < kMembers; ++i)
        std::printf(" member %d %.1f ticks/s, %.0f positions/s;", i,
                    rate(children[size_t(i)], from, at), writes(children[size_t(i)], from, at));
      std::printf("\n");
    }
    // A second for the snapshots to go out.
    pump(children, Clock::now() + std::chrono::seconds(1), -1, nullptr, nullptr);
    from = nowNs();
  }
  std::vector<double> cpuBefore;
  for (Child &c : children) cpuBefore.push_back(cpuSeconds(c.pid));
  pump(children, Clock::now() + std::chrono::milliseconds(int(seconds * 1000)), -1, nullptr,
       nullptr);
  const int64_t to = nowNs();
  std::vector<double> cpu;
  for (size_t k = 0; k < children.size(); ++k)
    cpu.push_back((cpuSeconds(children[k].pid) - cpuBefore[k]) / (double(to - from) / 1e9));
  double load[3] = {0, 0, 0};
  {
    std::ifstream in("/proc/loadavg");
    in >> load[0] >> load[1] >> load[2];
  }
  if (count > 0) {
    std::printf("observers: %d of %d watching %.1f s after they began to connect; ", joined,
                count, joinSeconds);
    const Child &o = children[kMembers];
    int64_t streaming = -1, bytesFrom = -1, bytesTo = -1;
    int64_t atFrom = 0, atTo = 0;
    for (const auto &note : o.notes) {
      if (note[0] <= from || bytesFrom < 0) {
        bytesFrom = note[2];
        atFrom = note[0];
      }
      if (note[0] <= to) {
        bytesTo = note[2];
        atTo = note[0];
        streaming = note[1];
      }
    }
    std::printf("%lld still watching at the end (the others dropped); they read %.1f MiB/s\n",
                (long long)streaming,
                atTo > atFrom ? double(bytesTo - bytesFrom) / (1 << 20) /
                                    (double(atTo - atFrom) / 1e9)
                              : 0.0);
  }
  result.positions = 0;
  for (int i = 0; i < kMembers; ++i) {
    result.ticks[i] = rate(children[size_t(i)], from, to);
    const double w = writes(children[size_t(i)], from, to);
    result.positions += w;
    std::printf("  member %d%s: %.1f ticks/s, %.0f positions/s; processor %.0f %%\n", i,
                i == 0 ? " (sequencer)" : "", result.ticks[i], w, 100 * cpu[size_t(i)]);
  }
  if (count > 0)
    std::printf("  observers' process: processor %.0f %%\n", 100 * cpu[kMembers]);
  std::printf("  load average %.2f %.2f %.2f (%ld processors)\n", load[0], load[1], load[2],
              sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
  for (Child &c : children) end(c);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  raiseDescriptorLimit();
  std::vector<int> counts;
  std::istringstream in(argc > 1 ? argv[1] : "0,100,1000");
  for (std::string item; std::getline(in, item, ',');) counts.push_back(std::atoi(item.c_str()));
  const int particles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const double tickRate = argc > 3 ? std::atof(argv[3]) : 25;
  const double seconds = argc > 4 ? std::max(1.0, std::atof(argv[4])) : 8;
  std::printf("observer_bench: %d members on loopback, %d particles each; observers:",
              kMembers, particles);
  for (int n : counts) std::printf(" %d", n);
  std::printf("\n");
  std::fflush(stdout);  // before the children inherit the buffer
  std::vector<std::pair<int, Result>> results;
  bool ok = true;
  for (int n : counts) {
    Result r;
    if (runCase(n, particles, tickRate, seconds, r)) results.emplace_back(n, r);
    else ok = false;
  }
  if (!results.empty()) {
    std::printf("\nmembers' ticks/s (each), positions/s (the group), against no observers:\n");
    const Result *base = nullptr;
    for (const auto &r : results)
      if (r.first == 0) base = &r.second;
    for (const auto &r : results) {
      std::printf("  %5d observers: %.1f / %.1f ticks/s, %.0f positions/s", r.first,
                  r.second.ticks[0], r.second.ticks[1], r.second.positions);
      if (base && base->positions > 0)
        std::printf(" (%.0f %%)", 100 * r.second.positions / base->positions);
      std::printf("\n");
    }
  }
  return ok ? 0 : 1;
}
