// The layer's own reports on standard output, kept quiet: at most one line
// per kind of problem per second; lines held back are counted and the count
// follows with the next line of that kind (or after a second). A kind is
// the line with its numbers taken out, so a flood of the same fault from
// many particles is one kind. Safe from both of the layer's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vnet {

// Prints line (without its line feed) unless one of its kind was printed
// within the last second. Control characters and malformed UTF-8 in it are
// printed escaped (\xNN).
void report(const std::string &line);
// A line about what a peer sent (source: the peer's id). Besides the limit
// per kind, each source gets kSourceLines lines per kSourceWindow; the rest
// are counted and held back. Returns false once more than kSourceFlood of
// a source's lines were held back within the window: the caller closes
// the source as it would one refused too often.
constexpr int kSourceLines = 10;
constexpr int kSourceFlood = 50;
constexpr auto kSourceWindow = std::chrono::seconds(10);
bool reportFrom(uint64_t source, const std::string &line);
// Prints the counts of lines held back for more than a second.
void flushReports();

// What the lines say of addresses and times: an IPv4 address as dotted
// text ("10.0.0.2"), with a port ("10.0.0.2:4711"), and a duration in
// seconds with one decimal ("2.5").
std::string dottedAddress(uint32_t ip);
std::string addressText(uint32_t ip, uint16_t port);
std::string seconds(std::chrono::steady_clock::duration d);

}  // namespace vnet
