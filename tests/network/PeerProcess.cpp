// Process control for the multi-process network tests.
#include "PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#ifndef NETWORK_PEER_PATH
#error NETWORK_PEER_PATH must name the network_peer program
#endif

PeerProcess::PeerProcess(bool checkReads) { start(checkReads, {}); }

PeerProcess::PeerProcess(const std::vector<std::string> &wrapper) {
  start(false, wrapper);
}

// Two pipes become the child's standard input and output; its standard error stays the one the
// test has.
void PeerProcess::start(bool checkReads, const std::vector<std::string> &wrapper) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  child = fork();
  if (child == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // Once duplicated, the originals must go: a child still holding in[1] would keep its own input
    // open and never read end of file.
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    setenv("CVE_VERIFY_TRANSACTION_EXECUTION", checkReads ? "1" : "0", 1);
    // The wrapper's words come first, so {"ip", "netns", "exec", "name"} runs ip with the peer's
    // path as its last argument. With no wrapper, argv[0] is the peer itself.
    std::vector<char *> argv;
    for (const std::string &word : wrapper) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(const_cast<char *>(NETWORK_PEER_PATH));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
  }
  // While the parent held out[1], reading from a peer that has exited would block instead of
  // reporting end of file.
  close(in[0]);
  close(out[1]);
  toChild = in[1];
  fromChild = out[0];
  ::signal(SIGPIPE, SIG_IGN);
}

PeerProcess::~PeerProcess() {
  // After waitExit has reaped the peer, child is -1, and kill(-1, ...) would signal every process
  // the user may signal.
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  close(toChild);
  close(fromChild);
}

void PeerProcess::signal(int sig) {
  if (child > 0) kill(child, sig);
}

bool PeerProcess::waitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      return true;
    }
    // Paces the loop and keeps emptying the pipe, so a peer blocked on writing output can get as
    // far as exiting.
    drain(std::chrono::milliseconds(10));
  }
  return false;
}

// Buffered lines are handed out before the deadline is looked at, so one read that brought several
// lines serves several calls. At end of file an unfinished last line stays in the buffer.
bool PeerProcess::readLine(std::string &line,
                           std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      recent.push_back(line);
      if (recent.size() > 40) recent.erase(recent.begin());
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The cast rounds down, so the added 1 keeps a remaining 0.4 ms from becoming a zero timeout
    // that spins.
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - now).count()) + 1;
    pollfd fd{fromChild, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (poll(&fd, 1, ms) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(fromChild, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffered.append(chunk, size_t(n));
  }
}

// Answers met here are dropped, so one that arrives after its ask gave up is not kept for a later
// command.
void PeerProcess::drain(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string line;
  while (readLine(line, deadline))
    if (line.empty() || line[0] != '@') layerLines.push_back(line);
}

bool PeerProcess::tell(const std::string &command) {
  std::string text = command + "\n";
  return write(toChild, text.data(), text.size()) == ssize_t(text.size());
}

// Answers carry no link to their command: the first '@' line read is taken, and other lines are
// kept for output().
std::string PeerProcess::answer(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (readLine(line, deadline)) {
    if (!line.empty() && line[0] == '@') return line.substr(1);
    layerLines.push_back(line);
  }
  return "";
}

std::string PeerProcess::ask(const std::string &command,
                             std::chrono::milliseconds limit) {
  if (!tell(command)) return "";
  return answer(limit);
}

std::string PeerProcess::askUntil(
    const std::string &command,
    const std::function<bool(const std::string &)> &accept, bool *ok,
    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  *ok = false;
  while (std::chrono::steady_clock::now() < deadline) {
    last = ask(command);
    if (accept(last)) {
      *ok = true;
      return last;
    }
    drain(std::chrono::milliseconds(20));  // bounded poll between tries
  }
  return last;
}

std::string PeerProcess::transcript() const {
  std::string text;
  for (const std::string &line : recent) text += "  " + line + "\n";
  return text;
}

uint16_t PeerProcess::listen() {
  std::string a = ask("listen");
  // Tests for the prefix; "port 4000" then yields 4000 from offset 5.
  if (a.rfind("port ", 0) != 0) return 0;
  return uint16_t(std::atoi(a.c_str() + 5));
}

int listSize(const std::string &answer) {
  std::istringstream in(answer);
  std::string word;
  // A timed-out, empty answer leaves word empty and gives -1, which matches no group size.
  int n = -1;
  in >> word >> n;
  return word == "list" ? n : -1;
}

uint64_t number(const std::string &answer) {
  std::istringstream in(answer);
  std::string word;
  uint64_t n = 0;
  in >> word >> n;
  return n;
}

// Sees only lines already read by an earlier ask, drain or waitExit.
int countLines(const PeerProcess &p, const std::string &text) {
  int n = 0;
  for (const std::string &line : p.output())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

Peers formGroup(int n, const std::function<void(PeerProcess &)> &prepare,
                bool othersListen) {
  Peers peers;
  for (int i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<PeerProcess>());
    if (prepare) prepare(*peers.back());
  }
  const uint16_t port = peers[0]->listen();
  EXPECT_NE(port, 0);
  for (size_t i = 1; i < size_t(n); ++i) {
    if (othersListen) {
      EXPECT_NE(peers[i]->listen(), 0);
    }
    EXPECT_EQ(peers[i]->ask("connect " + std::to_string(port)), "connect 1");
  }
  // A separate pass, because the list can reach n only after the last peer has connected.
  for (auto &p : peers) {
    bool ok;
    p->askUntil("list", [&](const std::string &s) { return listSize(s) == n; }, &ok);
    EXPECT_TRUE(ok) << p->transcript();
  }
  return peers;
}
