// Rate-limited reports of the layer.
#include "transport/Diagnostics.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "wire/PeerInput.h"

namespace vnet {

namespace {

using Clock = std::chrono::steady_clock;
// A line passes up to two gates before it reaches standard output: reportFrom spends a budget per
// source, then report lets one line per kind through within this span. What a gate holds back is
// only counted, for a later summary line.
constexpr auto kQuietTime = std::chrono::seconds(1);
// Kinds remembered at most; older ones are forgotten (with their counts
// printed) so a stream of distinct faults cannot grow this table.
constexpr size_t kMaxKinds = 256;
constexpr size_t kMaxLineBytes = 1024;
// Sources whose lines are counted at most.
constexpr size_t kMaxSources = 4096;

struct Kind {
  Clock::time_point printed;
  long heldBack = 0;
};

// Guards the table of kinds and the printing. reportFrom may call report while it holds its own
// budgetLock, so the order is budgetLock first, then this one.
std::mutex reportLock;
// Allocated once and never freed, so a report made while static objects are being destroyed still
// finds its table.
std::unordered_map<std::string, Kind> &kinds() {
  static auto *table = new std::unordered_map<std::string, Kind>;
  return *table;
}

std::string kindOf(const std::string &line) {
  std::string kind;
  kind.reserve(line.size());
  for (char c : line) {
    bool digit = c >= '0' && c <= '9';
    if (digit) {
      if (kind.empty() || kind.back() != '#') kind += '#';
    } else if (!(c == '.' && !kind.empty() && kind.back() == '#')) {
      kind += c;
    }
  }
  return kind;
}

void printHeldBack(const std::string &kind, long count) {
  std::printf("(%ld more like \"%s\" in the last second)\n", count,
              kind.c_str());
}

}  // namespace

void report(const std::string &text) {
  // Lines carry names and reasons that came from peers: nothing in them
  // reaches the console as a control sequence.
  const std::string line = printable(text, kMaxLineBytes);
  std::lock_guard<std::mutex> guard(reportLock);
  Clock::time_point now = Clock::now();
  std::string kind = kindOf(line);
  auto &table = kinds();
  auto it = table.find(kind);
  // The printed time is left alone here, so the second runs from the last printed line and a
  // steady flood still gets a line through about once a second.
  if (it != table.end() && now - it->second.printed < kQuietTime) {
    ++it->second.heldBack;
    return;
  }
  if (it == table.end()) {
    if (table.size() >= kMaxKinds) {
      for (auto &entry : table)
        if (entry.second.heldBack) printHeldBack(entry.first, entry.second.heldBack);
      table.clear();
    }
    it = table.emplace(kind, Kind{}).first;
  } else if (it->second.heldBack) {
    printHeldBack(kind, it->second.heldBack);
  }
  it->second.printed = now;
  it->second.heldBack = 0;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool reportFrom(uint64_t source, const std::string &line) {
  struct Budget {
    Clock::time_point windowStart;
    int printed = 0;
    int heldBack = 0;
  };
  static std::mutex budgetLock;
  static auto *budgets = new std::unordered_map<uint64_t, Budget>;
  bool print = false, flooding = false;
  {
    std::lock_guard<std::mutex> guard(budgetLock);
    const Clock::time_point now = Clock::now();
    if (budgets->size() >= kMaxSources && budgets->find(source) == budgets->end())
      for (auto it = budgets->begin(); it != budgets->end();)
        if (now - it->second.windowStart >= kSourceWindow) it = budgets->erase(it);
        else ++it;
    if (budgets->size() >= kMaxSources && budgets->find(source) == budgets->end())
      return true;  // every remembered source is busy: the kind limit holds
    Budget &b = (*budgets)[source];
    if (b.windowStart == Clock::time_point{} || now - b.windowStart >= kSourceWindow) {
      if (b.heldBack)
        report("(" + std::to_string(b.heldBack) + " more lines about what computer id " +
               std::to_string(source) + " sent, held back)");
      b = Budget{now, 0, 0};
    }
    if (b.printed < kSourceLines) {
      ++b.printed;
      print = true;
    } else {
      flooding = ++b.heldBack > kSourceFlood;
    }
  }
  // Runs after budgetLock is released; report may still hold the line back by its kind.
  if (print) report(line);
  return !flooding;
}

void flushReports() {
  std::lock_guard<std::mutex> guard(reportLock);
  Clock::time_point now = Clock::now();
  for (auto &entry : kinds())
    if (entry.second.heldBack && now - entry.second.printed >= kQuietTime) {
      printHeldBack(entry.first, entry.second.heldBack);
      entry.second.heldBack = 0;
      // The count line itself counts as a print, so the kind stays quiet for another second.
      entry.second.printed = now;
    }
  std::fflush(stdout);
}

std::string dottedAddress(uint32_t ip) {
  // Holds the longest address, 15 characters and the closing zero. The highest byte comes first:
  // 0x0A000002 reads 10.0.0.2.
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 255u,
                (ip >> 16) & 255u, (ip >> 8) & 255u, ip & 255u);
  return text;
}

std::string addressText(uint32_t ip, uint16_t port) {
  return dottedAddress(ip) + ":" + std::to_string(port);
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace vnet
