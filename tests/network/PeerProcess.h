// Runs one network_peer process for a test: commands go to its standard
// input, answers ('@' lines) and the layer's own lines come back. Every wait
// is bounded and fails with the peer's recent output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class PeerProcess {
public:
  // checkReads sets CVE_VERIFY_TRANSACTION_EXECUTION for the peer.
  explicit PeerProcess(bool checkReads = false);
  // Runs the peer through a wrapper command, e.g. {"ip", "netns", "exec",
  // "name"} to run it in a network namespace of its own.
  explicit PeerProcess(const std::vector<std::string> &wrapper);
  ~PeerProcess();  // kills the process if it still runs

  // Sends a command and returns its answer (without the '@'), or "" when
  // none came in time.
  std::string ask(const std::string &command,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The two halves of ask(), for commands that block the peer on the test.
  bool tell(const std::string &command);
  std::string answer(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Repeats command until accept(answer) holds; returns the last answer.
  // *ok tells whether it held before the limit.
  std::string askUntil(const std::string &command,
                       const std::function<bool(const std::string &)> &accept,
                       bool *ok,
                       std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Lines the peer printed that were not answers.
  const std::vector<std::string> &output() const { return layerLines; }
  std::string transcript() const;
  // Reads what the peer printed so far without sending anything.
  void drain(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  void signal(int sig);
  bool waitExit(std::chrono::milliseconds limit);
  pid_t pid() const { return child; }

  // Starts listening on a free port and returns it (0 on failure).
  uint16_t listen();

private:
  void start(bool checkReads, const std::vector<std::string> &wrapper);
  bool readLine(std::string &line, std::chrono::steady_clock::time_point deadline);
  pid_t child = -1;
  int toChild = -1;
  int fromChild = -1;
  std::string buffered;
  std::vector<std::string> layerLines;
  std::vector<std::string> recent;
};

// The peers of one test, in the order they were started.
using Peers = std::vector<std::unique_ptr<PeerProcess>>;

// The size of the list in a peer's "list N ..." answer; -1 for another answer.
int listSize(const std::string &answer);
// The number after an answer's first word ("port 4000": 4000); 0 if none.
uint64_t number(const std::string &answer);
// How many of the peer's output lines so far contain text.
int countLines(const PeerProcess &p, const std::string &text);

// n peers in one group, all joined through the first, each waited for
// until its list holds all n. prepare, when given, sets each one up first
// (a tag, a key, a silence limit). The others listen too unless told not
// to, as in the program, where any of them may have to take over.
Peers formGroup(int n, const std::function<void(PeerProcess &)> &prepare = nullptr,
                bool othersListen = true);
