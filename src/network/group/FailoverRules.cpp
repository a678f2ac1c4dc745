// The failover's decisions; what each one means is in FailoverRules.h, the
// scheme in Failover.cpp.
#include "group/FailoverRules.h"

#include <algorithm>

#include "group/Liveness.h"

namespace vnet {
namespace failover {

// Two heartbeats plus a fixed 250 ms: with a heartbeat of 500 ms the wait is 1250 ms. The fixed
// part keeps some slack when the timeout, and with it the heartbeat, is very short.
Clock::duration flushWait(Clock::duration timeout) {
  Clock::duration heartbeat = Liveness::heartbeatInterval(timeout);
  return 2 * heartbeat + std::chrono::milliseconds(250);
}

bool contains(const std::vector<uint64_t> &ids, uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// List order alone decides, so survivors with the same list and the same lost ids pick the same
// successor without asking each other. A port of 0 marks a member that does not listen.
std::optional<MemberRecord> successor(const std::vector<MemberRecord> &members,
                                      const std::vector<uint64_t> &lost) {
  for (const MemberRecord &m : members)
    if (!contains(lost, m.id) && m.port != 0) return m;
  return std::nullopt;
}

namespace {

const Report *reportOf(const std::vector<Report> &reports, uint64_t id) {
  for (const Report &r : reports)
    if (r.id == id) return &r;
  return nullptr;
}

}  // namespace

bool waitsForReports(const std::vector<MemberRecord> &members, uint64_t myId,
                     const std::vector<uint64_t> &lost, const std::vector<Report> &reports,
                     Clock::time_point now, Clock::time_point deadline) {
  // Checked first: once the deadline is reached, missing reports no longer hold the decision back.
  if (now >= deadline) return false;
  // A report counts even if its connection has closed since; planInstall leaves that survivor out.
  for (const MemberRecord &m : members)
    if (m.id != myId && !contains(lost, m.id) && !reportOf(reports, m.id)) return true;
  return false;
}

std::optional<size_t> fetchSource(const std::vector<Report> &reports, uint64_t ownEntries) {
  std::optional<size_t> best;
  for (size_t i = 0; i < reports.size(); ++i) {
    const Report &r = reports[i];
    // The source must keep entries without a gap after our own. With 40 own entries, a survivor
    // with 50 that keeps from 45 is passed over, and one with 48 that keeps from 30 is chosen. On
    // a tie the earlier report stays.
    if (r.entries > ownEntries && r.keptFrom <= ownEntries &&
        (!best || r.entries > reports[*best].entries))
      best = i;
  }
  return best;
}

Install planInstall(const std::vector<MemberRecord> &members, uint64_t myId,
                    const std::vector<uint64_t> &lost, const std::vector<Report> &reports,
                    uint64_t ownEntries, uint64_t keptFirst) {
  Install plan;
  // Walking the old list rather than the reports keeps the old order and ignores a report from an
  // id that is not in the list.
  for (const MemberRecord &m : members) {
    if (m.id == myId || contains(lost, m.id)) continue;
    const Report *r = reportOf(reports, m.id);
    if (!r) {
      plan.silent.push_back(m.id);
      continue;
    }
    if (!r->open) continue;  // its close is reported where it happened
    // With 100 own entries, kept from 60, survivors that have 60 to 100 are taken, while 59 and
    // 101 are behind.
    if (r->entries > ownEntries || r->entries < keptFirst) {
      plan.behind.push_back(m.id);
      continue;
    }
    // r points into reports, so the difference is its index. The caller must not reorder or shrink
    // reports before it has used the plan.
    plan.taken.push_back(size_t(r - reports.data()));
  }
  return plan;
}

Contact checkContact(bool connecting, bool connected, Clock::time_point contactedAt,
                     Clock::time_point now, Clock::duration timeout) {
  if (connecting && now - contactedAt > kCandidateConnectTime) return Contact::NOT_REACHED;
  // Counted from contactedAt like the connect limit. With a timeout of 2 s and a flush wait of
  // 1.25 s, the survivor gives up after 5.25 s.
  if (connected && now - contactedAt > 2 * timeout + flushWait(timeout))
    return Contact::NOT_TAKEN_OVER;
  return Contact::WAIT;
}

Successor checkSuccessor(bool fetching, Clock::time_point fetchStarted,
                         Clock::time_point deadline, Clock::time_point now,
                         Clock::duration timeout) {
  // While a fetch runs, the deadline is ignored and only the fetch's own time limit counts.
  if (fetching) return now - fetchStarted > timeout ? Successor::FETCH_TOO_SLOW : Successor::WAIT;
  return now >= deadline ? Successor::DECIDE : Successor::WAIT;
}

bool refuseHeldRequest(std::optional<Clock::time_point> heard, Clock::time_point arrived,
                       Clock::time_point now, Clock::duration timeout) {
  // For a request that came at 10.00 s, an arrival at 10.05 s proves nothing yet, but one at 10.15
  // s refuses it. Without a connected sequencer only the time limit below applies.
  if (heard && *heard > arrived + kHeardAfterRequest) return true;
  return now - arrived > timeout + flushWait(timeout);
}

}  // namespace failover
}  // namespace vnet
