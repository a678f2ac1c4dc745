// The web view under load: a group of members and one observer, all the
// real program without a window, the observer serving its web view to N
// WebSocket clients that read as fast as they can (a "ready" after each
// frame). For each N: frames per second per client, the observer's CPU per
// client, and the members' ticks per second beside the run without
// browsers. The members serve a web view too, only so that the benchmark
// can read their tick counters (a frame's number) at the start and end of
// each phase; nobody watches them meanwhile.
//
//   web_bench [--seconds T] [--computers 4] [--particles 1000]
//             [--clients 1,10,100] [--apart]
//
// All of it shares one machine, so the observer's and the clients' own
// processor time comes out of the members' too. With --apart the members
// run on the first processor and the observer and the clients on the
// others: then what is left of a difference in the members' ticks is work
// the browsers cause the group itself.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int STARTUP_SECONDS = 60;
constexpr uint8_t FRAME_KIND = 2;

std::vector<int> parseList(const char *text) {
  std::vector<int> values;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) values.push_back(std::atoi(item.c_str()));
  return values;
}

// A free loopback port: bound and released.
uint16_t freePort() {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// One run of the program: standard input from a pipe, output in a file.
struct Program {
  pid_t pid = -1;
  int input = -1;
  std::string log;

  // cpus: the processors the program may run on, or none for any.
  bool start(const std::string &binary, const std::vector<std::string> &args,
             const std::string &logPath, const cpu_set_t *cpus = nullptr) {
    log = logPath;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(binary.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      // The group's programs end with the bench, however it ends: a bench
      // stopped half-way must not leave them loading the next run.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      if (cpus && sched_setaffinity(0, sizeof *cpus, cpus) != 0) _exit(127);
      dup2(pipeFds[0], 0);
      close(pipeFds[0]);
      close(pipeFds[1]);
      const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0) _exit(127);
      dup2(out, 1);
      dup2(out, 2);
      if (out > 2) close(out);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    const int result = pid > 0 ? 0 : -1;
    close(pipeFds[0]);
    input = pipeFds[1];
    return result == 0;
  }

  bool waitForLine(const std::string &text, int seconds = STARTUP_SECONDS) const {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      std::ifstream file(log);
      std::string line;
      while (std::getline(file, line))
        if (line.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "no line \"%s\" in %s\n", text.c_str(), log.c_str());
    return false;
  }

  void send(const char *text) const {
    if (write(input, text, std::strlen(text)) < 0) std::perror("write");
  }

  // SIGTERM, then the exit; SIGKILL if it does not come.
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (input >= 0) close(input);
    input = -1;
  }
};

// CPU seconds (user and system) a process has used.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

uint32_t u32At(const uint8_t *bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 |
         uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The number of the first frame a web view sends: its tick counter, fresh
// (a web view nobody watched sends none before its next tick).
long tickCounter(uint16_t port) {
  try {
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/stream");
    beast::flat_buffer buffer;
    for (int i = 0; i < 8; ++i) {
      buffer.clear();
      ws.read(buffer);
      const auto *bytes = static_cast<const uint8_t *>(buffer.data().data());
      if (buffer.size() >= 12 && bytes[0] == FRAME_KIND) {
        const long counter = long(u32At(bytes + 8));
        beast::error_code ec;
        ws.next_layer().close(ec);
        return counter;
      }
      // The scene (and the group) come first; then ask.
      if (bytes[0] == 1) {
        ws.text(true);
        ws.write(net::buffer(std::string("{\"t\":\"ready\"}")));
      }
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tick counter on port %u: %s\n", unsigned(port), e.what());
  }
  return -1;
}

// A browser that draws instantly: reads, and asks for the next frame at
// once.
class Reader : public std::enable_shared_from_this<Reader> {
public:
  explicit Reader(net::io_context &ioc) : ws(ioc) {}

  void start(uint16_t port) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), "/stream", ec);
    if (ec) {
      std::fprintf(stderr, "client: %s\n", ec.message().c_str());
      return;
    }
    ws.text(true);
    doRead();
  }

  void stop() {
    stopped = true;
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
  }

  long frames = 0;
  bool failed = false;

private:
  void doRead() {
    buffer.clear();
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (!self->stopped) self->failed = true;
        return;
      }
      const auto *bytes = static_cast<const uint8_t *>(self->buffer.data().data());
      if (self->buffer.size() >= 8 && bytes[0] == FRAME_KIND) {
        ++self->frames;
        self->sendReady();
      }
      self->doRead();
    });
  }

  // One write at a time: a frame can come before the last "ready"'s
  // completion has run.
  void sendReady() {
    if (writing) {
      readyWaiting = true;
      return;
    }
    writing = true;
    ws.async_write(net::buffer(READY, std::strlen(READY)),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->writing = false;
                     if (!ec && self->readyWaiting) {
                       self->readyWaiting = false;
                       self->sendReady();
                     }
                   });
  }

  static constexpr const char *READY = "{\"t\":\"ready\"}";
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  bool stopped = false;
  bool writing = false;
  bool readyWaiting = false;
};

double average(const std::vector<double> &values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / double(values.size());
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 10;
  int computers = 4;
  int particles = 1000;
  std::vector<int> clientCounts = {1, 10, 100};
  bool apart = false;
  for (int i = 1; i < argc; ++i) {
    const bool valued = i + 1 < argc;
    if (!std::strcmp(argv[i], "--apart")) apart = true;
    else if (valued && !std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[++i]);
    else if (valued && !std::strcmp(argv[i], "--computers")) computers = std::atoi(argv[++i]);
    else if (valued && !std::strcmp(argv[i], "--particles")) particles = std::atoi(argv[++i]);
    else if (valued && !std::strcmp(argv[i], "--clients")) clientCounts = parseList(argv[++i]);
    else {
      std::fprintf(stderr, "web_bench: unknown or incomplete option \"%s\"\n", argv[i]);
      return 2;
    }
  }
  // The members on processor 0, the observer and this process's clients on
  // the rest.
  cpu_set_t memberCpus, watcherCpus;
  CPU_ZERO(&memberCpus);
  CPU_ZERO(&watcherCpus);
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (apart && processors < 2) {
    std::fprintf(stderr, "--apart needs at least 2 processors\n");
    return 2;
  }
  if (apart) {
    CPU_SET(0, &memberCpus);
    for (long cpu = 1; cpu < processors; ++cpu) CPU_SET(cpu, &watcherCpus);
    if (sched_setaffinity(0, sizeof watcherCpus, &watcherCpus) != 0) {
      std::perror("sched_setaffinity");
      return 1;
    }
  }
  std::string self = argv[0];
  const std::string dir = self.substr(0, self.find_last_of('/') + 1);
  const char *fromEnvironment = std::getenv("VELOTRIX");
  const std::string binary = fromEnvironment ? fromEnvironment : dir + "../../velotrix";
  char work[] = "/tmp/web_bench.XXXXXX";
  if (!mkdtemp(work)) return 1;
  unsetenv("DISPLAY");

  std::vector<Program> members(static_cast<size_t>(computers));
  std::vector<uint16_t> memberWeb(static_cast<size_t>(computers));
  std::vector<uint16_t> memberPort(static_cast<size_t>(computers));
  Program observer;
  bool ok = true;
  for (int k = 0; k < computers && ok; ++k) {
    memberPort[k] = freePort();
    memberWeb[k] = freePort();
    std::vector<std::string> args = {"--no-window", "-l", std::to_string(memberPort[k]),
                                     "-particles", std::to_string(particles),
                                     "--web", std::to_string(memberWeb[k])};
    if (k > 0) args.push_back("127.0.0.1:" + std::to_string(memberPort[0]));
    ok = members[k].start(binary, args,
                          std::string(work) + "/member" + std::to_string(k) + ".log",
                          apart ? &memberCpus : nullptr) &&
         members[k].waitForLine("Press SPACE to start.");
    if (ok && k > 0)
      ok = members[0].waitForLine("the group has " + std::to_string(k + 1) + " computer(s)");
  }
  if (ok) {
    members[0].send(" ");
    for (Program &member : members)
      ok = ok && member.waitForLine("in a browser to watch this group.");
  }
  const uint16_t observerWeb = freePort();
  if (ok)
    ok = observer.start(binary,
                        {"--no-window", "--observe",
                         "127.0.0.1:" + std::to_string(memberPort[0]), "--web",
                         std::to_string(observerWeb)},
                        std::string(work) + "/observer.log",
                        apart ? &watcherCpus : nullptr) &&
         observer.waitForLine("in a browser to watch this group.");
  if (!ok) {
    std::fprintf(stderr, "the group did not start; logs in %s\n", work);
    observer.stop();
    for (Program &member : members) member.stop();
    return 1;
  }

  std::printf("web_bench: %d members x %d particles, one observer; %.0f s a run; %s"
              "load average at start: ",
              computers, particles, seconds,
              apart ? "members on processor 0, observer and clients on the others; " : "");
  std::ifstream load("/proc/loadavg");
  std::string loadText;
  std::getline(load, loadText);
  std::printf("%s\n", loadText.c_str());
  std::printf("%8s %16s %16s %18s %20s\n", "clients", "frames/s/client",
              "min frames/s", "observer CPU %", "member ticks/s");

  // A run without browsers before and after each run with them: the
  // machine's load drifts, so each is compared with the baselines beside it.
  std::vector<int> runs = {0};
  for (int clients : clientCounts) {
    runs.push_back(clients);
    runs.push_back(0);
  }
  struct Outcome {
    int clients;
    double framesPerClient, minFrames, cpuPercent, ticks;
    int failed;
  };
  std::vector<Outcome> outcomes;
  for (int clients : runs) {
    net::io_context ioc;
    // The context runs for the phase's whole time, clients or none.
    auto work = net::make_work_guard(ioc);
    std::vector<std::shared_ptr<Reader>> readers;
    for (int i = 0; i < clients; ++i) {
      readers.push_back(std::make_shared<Reader>(ioc));
      readers.back()->start(observerWeb);
    }
    std::vector<long> ticksBefore;
    for (uint16_t port : memberWeb) ticksBefore.push_back(tickCounter(port));
    std::vector<long> framesBefore;
    // A moment for the clients to get their scene before counting.
    ioc.run_for(std::chrono::milliseconds(500));
    for (auto &reader : readers) framesBefore.push_back(reader->frames);
    const auto begin = Clock::now();
    const double cpuStart = cpuSeconds(observer.pid);
    ioc.run_for(std::chrono::milliseconds(long(seconds * 1000)));
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpuSeconds(observer.pid) - cpuStart;
    std::vector<double> memberRates;
    for (int k = 0; k < computers; ++k) {
      const long after = tickCounter(memberWeb[k]);
      if (after >= 0 && ticksBefore[k] >= 0)
        memberRates.push_back(double(after - ticksBefore[k]) /
                              (elapsed + 0.5));
    }
    std::vector<double> rates;
    int failed = 0;
    for (size_t i = 0; i < readers.size(); ++i) {
      rates.push_back(double(readers[i]->frames - framesBefore[i]) / elapsed);
      failed += readers[i]->failed ? 1 : 0;
      readers[i]->stop();
    }
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(200));
    const double ticks = average(memberRates);
    const double cpuPercent = 100.0 * cpu / elapsed;
    outcomes.push_back({clients, average(rates),
                        rates.empty() ? 0.0 : *std::min_element(rates.begin(), rates.end()),
                        cpuPercent, ticks, failed});
    std::printf("%8d %16.1f %16.1f %18.1f %20.1f\n", clients,
                outcomes.back().framesPerClient, outcomes.back().minFrames,
                cpuPercent, ticks);
    std::fflush(stdout);
  }
  std::printf("\nEach run with browsers against the mean of the runs without "
              "beside it:\n");
  std::printf("%8s %16s %16s %22s %30s\n", "clients", "frames/s/client",
              "min frames/s", "observer CPU/client %", "member ticks/s vs none");
  for (size_t i = 1; i + 1 < outcomes.size(); i += 2) {
    const Outcome &run = outcomes[i];
    const double noneTicks = (outcomes[i - 1].ticks + outcomes[i + 1].ticks) / 2;
    const double noneCpu =
        (outcomes[i - 1].cpuPercent + outcomes[i + 1].cpuPercent) / 2;
    std::printf("%8d %16.1f %16.1f %22.2f %12.1f vs %6.1f (%+.1f%%)%s\n",
                run.clients, run.framesPerClient, run.minFrames,
                (run.cpuPercent - noneCpu) / run.clients, run.ticks, noneTicks,
                noneTicks > 0 ? 100.0 * (run.ticks - noneTicks) / noneTicks : 0.0,
                run.failed ? "  (clients lost)" : "");
  }

  observer.stop();
  for (Program &member : members) member.stop();
  return 0;
}
