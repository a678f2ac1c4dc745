// The decisions of a failover (Failover.cpp explains the scheme), apart
// from the sockets and timers that carry them out: who takes over, whom the
// successor waits for, from whom it fetches, who is in the new list and who
// gets which entries, and when a survivor or a successor gives up. Each is
// a function of what the caller knows (the member list, the survivors'
// reports, the time now), so the tests drive them as a table of cases with
// time points of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "transport/Connection.h"
#include "wire/Wire.h"

namespace vnet {
namespace failover {

// A successor that is not reachable within this time counts as lost.
constexpr auto kCandidateConnectTime = std::chrono::seconds(1);
// A successor that hears its sequencer this long after a survivor's
// request came knows it lives: frames it sent before a loss would have
// come before the survivor noticed that loss.
constexpr auto kHeardAfterRequest = std::chrono::milliseconds(100);

// Survivors notice a silent sequencer up to one heartbeat apart; the
// successor waits this long for reports from computers of its list before
// it counts the missing ones as lost.
Clock::duration flushWait(Clock::duration failureTimeout);

bool contains(const std::vector<uint64_t> &ids, uint64_t id);

// The successor among members: the first that is not known to be lost and
// listens (this computer may be it). None: nobody can take over.
std::optional<MemberRecord> successor(const std::vector<MemberRecord> &members,
                                      const std::vector<uint64_t> &lost);

// What a survivor told the successor (its RECOVER), and whether its
// connection is still open.
struct Report {
  uint64_t id = 0;
  uint64_t entries = 0;   // stream entries it has
  uint64_t keptFrom = 0;  // the oldest it keeps
  bool open = true;
};

// The successor waits on while a computer of its list (neither itself nor
// known to be lost) has not reported, until the deadline.
bool waitsForReports(const std::vector<MemberRecord> &members, uint64_t myId,
                     const std::vector<uint64_t> &lost, const std::vector<Report> &reports,
                     Clock::time_point now, Clock::time_point deadline);

// The survivor the successor first fetches what it lacks from: the one with
// the most entries beyond its own that keeps what follows them (an index
// into reports). None: it lacks nothing it can get.
std::optional<size_t> fetchSource(const std::vector<Report> &reports, uint64_t ownEntries);

// The new list, decided by the successor once it lacks nothing it can get:
// itself, then in the old order every survivor that reported, is still
// connected and can be brought to its entries (it has no more than the
// successor, and no fewer than the oldest the successor keeps).
struct Install {
  std::vector<size_t> taken;      // per new member after the first: its report
  std::vector<uint64_t> silent;   // did not report: counted as lost
  std::vector<uint64_t> behind;   // cannot be brought to the state: goes on alone
};
Install planInstall(const std::vector<MemberRecord> &members, uint64_t myId,
                    const std::vector<uint64_t> &lost, const std::vector<Report> &reports,
                    uint64_t ownEntries, uint64_t keptFirst);

// A survivor's contact with the successor, looked at on a tick.
enum class Contact { WAIT, NOT_REACHED, NOT_TAKEN_OVER };
Contact checkContact(bool connecting, bool connected, Clock::time_point contactedAt,
                     Clock::time_point now, Clock::duration failureTimeout);

// The successor's side on a tick.
enum class Successor { WAIT, FETCH_TOO_SLOW, DECIDE };
Successor checkSuccessor(bool fetching, Clock::time_point fetchStarted,
                         Clock::time_point deadline, Clock::time_point now,
                         Clock::duration failureTimeout);

// A request held back while this computer's sequencer still answers is
// refused once that sequencer has been heard after the request came (it
// lives: the survivor was cut off from it), or when this computer has not
// lost it in time. heard: the last arrival from the sequencer (none when
// it is not connected).
bool refuseHeldRequest(std::optional<Clock::time_point> heard, Clock::time_point arrived,
                       Clock::time_point now, Clock::duration failureTimeout);

}  // namespace failover
}  // namespace vnet
