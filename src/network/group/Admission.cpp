// Admission's places, allowances and waits; the rules are in Admission.h.
#include "group/Admission.h"

#include <algorithm>
#include <cmath>

#include "group/Failover.h"
#include "group/FlowControl.h"
#include "group/Liveness.h"
#include "group/Member.h"
#include "group/Membership.h"
#include "group/ObserverFeed.h"
#include "group/Sequencer.h"
#include "group/Watching.h"
#include "transport/Diagnostics.h"

namespace vnet {

namespace {

std::string secondsText(Clock::duration d) {
  // Never "0.0": a wait that is nearly over still is one.
  return seconds(std::max<Clock::duration>(d, std::chrono::milliseconds(100)));
}

}  // namespace

// This computer's own entry is skipped, so a connection from its own address ranks as a stranger's
// unless another member shares that address.
bool Admission::isMemberAddress(uint32_t ip) const {
  const std::vector<MemberRecord> &members = state.members();
  for (size_t i = 0; i < members.size(); ++i)
    if (i != state.thisIndex() && members[i].ip == ip) return true;
  return false;
}

// One pass counts the unfinished connections and notes the oldest of each kind, then at most one
// of them is closed. Below both limits there is no victim and the answer is true.
bool Admission::makeRoom(uint32_t ip) {
  size_t total = 0, fromSource = 0;
  Connection *oldestOfSource = nullptr, *oldestStranger = nullptr, *oldest = nullptr;
  for (const ConnectionPtr &c : net.connections()) {
    if (!unfinished(*c)) continue;
    ++total;
    Connection *p = c.get();
    // A null candidate counts as younger, so the first connection that qualifies is taken and
    // later ones replace it only if they opened earlier.
    auto older = [p](Connection *than) { return !than || p->openedAt() < than->openedAt(); };
    if (p->peerIP() == ip) {
      ++fromSource;
      if (older(oldestOfSource)) oldestOfSource = p;
    }
    if (!isMemberAddress(p->peerIP()) && older(oldestStranger)) oldestStranger = p;
    if (older(oldest)) oldest = p;
  }
  Connection *victim = nullptr;
  // The share of the address is tested before the total, so an address with 32 unfinished
  // connections gives up its own oldest even when all 128 places are taken, and costs no other
  // address a place.
  if (fromSource >= kMaxUnfinishedPerSource) {
    victim = oldestOfSource;
  } else if (total >= kMaxUnfinishedConnections) {
    victim = oldestStranger;
    // With no stranger left to close, a member's address may displace the oldest connection of
    // all; a newcomer from elsewhere falls through to the refusal below.
    if (!victim && isMemberAddress(ip)) victim = oldest;
    if (!victim) {
      report("Closed a new connection from " + dottedAddress(ip) + ": " +
             std::to_string(total) +
             " connections from the group's members are still to be admitted.");
      return false;
    }
  }
  if (victim) {
    report("Closed the connection from " + victim->peerName() +
           " to make room for a newer one: it was not admitted after " +
           seconds(Clock::now() - victim->openedAt()) + " s, and " +
           std::to_string(fromSource >= kMaxUnfinishedPerSource ? fromSource : total) +
           (fromSource >= kMaxUnfinishedPerSource ? " from its address" : "") +
           " were waiting.");
    victim->close("made room for a newer connection");
  }
  return true;
}

// Allowances are refilled on access rather than by a timer, so callers see current values. The
// reference points into the map and holds until that entry is erased, which forgetIdle() can do.
Admission::Source &Admission::source(uint32_t ip, Clock::time_point now) {
  auto it = sources.find(ip);
  if (it == sources.end()) {
    // Room is made before the insertion, so the new entry cannot be among those forgotten.
    if (sources.size() >= kMaxSourcesRemembered) forgetIdle(now);
    it = sources.emplace(ip, Source{}).first;
    it->second.refilled = now;
  }
  Source &s = it->second;
  // Fractions are kept: 1.25 s at one join per 500 ms earns 2.5 joins, and the sum is capped at
  // kJoinBurst.
  double earned = std::chrono::duration<double>(now - s.refilled) /
                  std::chrono::duration<double>(kJoinInterval);
  s.memberJoins = std::min(kJoinBurst, s.memberJoins + earned);
  s.observerJoins = std::min(kJoinBurst, s.observerJoins + earned);
  s.refilled = now;
  // The time runs from the latest drop, so each further drop prolongs the memory of the earlier
  // ones. Clearing sourceWait makes the next series start again at kFirstRejoinWait.
  if (s.drops && now - s.lastDrop > kDropMemory) {
    s.drops = 0;
    s.sourceWait = {};
  }
  // Expired waits go here, which lets checkJoin() match on the id alone.
  s.waiting.erase(std::remove_if(s.waiting.begin(), s.waiting.end(),
                                 [now](const auto &w) { return w.second <= now; }),
                  s.waiting.end());
  return s;
}

void Admission::forgetIdle(Clock::time_point now) {
  for (auto it = sources.begin(); it != sources.end();) {
    Source &s = it->second;
    // The same refill sum as in source(), computed without storing it.
    bool full = s.memberJoins + std::chrono::duration<double>(now - s.refilled) /
                                    std::chrono::duration<double>(kJoinInterval) >=
                kJoinBurst;
    bool quiet = now >= s.waitUntil && now - s.lastDrop > kDropMemory;
    if (full && quiet) it = sources.erase(it);
    else ++it;
  }
  // Still full: an address of many; the first ones go.
  while (sources.size() >= kMaxSourcesRemembered) sources.erase(sources.begin());
}

void Admission::refusedLine(const Connection &c, const std::string &why) {
  report("Refused " + c.peerName() + ": " + why + ".");
}

// The tests run from waits to counts to allowance, and the first reason found is the one reported.
// A refusal takes nothing from the allowance.
std::string Admission::checkJoin(const Connection &c, uint64_t id, bool observer) {
  Clock::time_point now = Clock::now();
  uint32_t ip = c.peerIP();
  Source &s = source(ip, now);
  std::string why;
  if (now < s.waitUntil) {
    why = "its address was dropped from the group repeatedly and waits " +
          secondsText(s.waitUntil - now) + " s more before it may join again";
  } else {
    for (const auto &w : s.waiting)
      if (w.first == id)
        why = "it was dropped from the group and waits " + secondsText(w.second - now) +
              " s more before it may join again";
  }
  if (why.empty()) {
    size_t same = 0;
    if (observer) {
      // A watcher with the same id is not counted, so an observer that returns while its old
      // connection is still listed does not use up a second place.
      for (const ObserverFeed::Watcher &w : feed.watchers())
        if (w.connection->peerIP() == ip && w.connection->memberId != id) ++same;
      if (same >= kMaxObserversPerSource)
        why = std::to_string(same) + " observers of the group come from its address " +
              "already, as many as one address may have";
    } else {
      const std::vector<MemberRecord> &members = state.members();
      for (size_t i = 0; i < members.size(); ++i)
        if (i != state.thisIndex() && members[i].ip == ip) ++same;
      if (same >= kMaxMembersPerSource)
        why = std::to_string(same) + " members of the group come from its address " +
              "already, as many as one address may have";
    }
  }
  // A reference, so that the subtraction at the end reaches the stored Source.
  double &allowance = observer ? s.observerJoins : s.memberJoins;
  if (why.empty() && allowance < 1) {
    // The time until one whole join is available: an allowance of 0.4 lacks 0.6, which is 300 ms.
    auto next = std::chrono::duration_cast<Clock::duration>((1 - allowance) * kJoinInterval);
    why = std::string("its address joins too often (") +
          std::to_string(int(kJoinBurst)) + " at once, then one every " +
          seconds(kJoinInterval) + " s); try again in " + secondsText(next) + " s";
  }
  if (!why.empty()) {
    refusedLine(c, why);
    return why;
  }
  allowance -= 1;
  return {};
}

void Admission::dropped(const Connection &c) {
  Clock::time_point now = Clock::now();
  // source() runs first, so drops that are too old are cleared before this one is counted.
  Source &s = source(c.peerIP(), now);
  ++s.drops;
  s.lastDrop = now;
  s.waiting.emplace_back(c.memberId, now + kFirstRejoinWait);
  // The list stays bounded; the entry removed is the oldest, whose wait ends soonest.
  if (s.waiting.size() > kMaxUnfinishedPerSource) s.waiting.erase(s.waiting.begin());
  if (s.drops >= kDropsBeforeSourceWait) {
    // The third drop gives 3 s, and further ones 6, 12, 24 and 48 s; the next would be 96 s and is
    // cut to 60 s.
    s.sourceWait = s.sourceWait == Clock::duration{}
                       ? Clock::duration(kFirstRejoinWait)
                       : std::min<Clock::duration>(2 * s.sourceWait, kMaxRejoinWait);
    s.waitUntil = now + s.sourceWait;
    report("Computers from " + dottedAddress(c.peerIP()) + " wait " +
           seconds(s.sourceWait) + " s before they may join again: the group dropped " +
           std::to_string(s.drops) + " of them within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kDropMemory).count()) +
           " s.");
  }
}

}  // namespace vnet
