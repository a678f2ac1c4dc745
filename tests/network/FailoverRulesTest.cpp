// The failover's decisions without sockets: who takes over, whom the
// successor waits for and fetches from, who is in the new list, and when a
// survivor or a successor gives up. Time is a point of the test's own
// (kStart plus offsets), so each case states exactly where it stands.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "group/FailoverRules.h"

namespace {

using namespace vnet;
using namespace vnet::failover;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Table-driven checks of pure decision functions: each test lists cases, builds members, losses
// and reports from short strings or brace lists, calls one rule and compares the answer. Letters
// stand for member ids, so an expected list reads as a word. No case sleeps or reads a clock,
// since every rule is handed its current time as an argument. Many cases come in pairs just before
// and just after a limit, which pins down whether the limit itself still counts as in time.
const Clock::time_point kStart{seconds(1000)};
const Clock::duration kTimeout = seconds(2);  // the smallest failure timeout

// Members named by letters, in list order; 'a' sequenced. A capital letter
// is a member that does not listen (port 0).
std::vector<MemberRecord> list(const std::string &names) {
  std::vector<MemberRecord> out;
  for (char n : names) {
    bool listens = n >= 'a';
    // Both cases give the lower-case id: 'b' becomes id 98 with port 4098, while 'B' becomes id 98
    // with port 0.
    out.push_back({uint64_t(std::tolower(n)), 0x7f000001u, uint16_t(listens ? 4000 + n : 0)});
  }
  return out;
}

// Letters are taken as they stand, without the lower-casing that list() does. Name a lost member
// in lower case even if list() got a capital, or the ids won't match ('B' is 66, 'b' is 98).
std::vector<uint64_t> ids(const std::string &names) {
  std::vector<uint64_t> out;
  for (char n : names) out.push_back(uint64_t(n));
  return out;
}

// The reverse of ids(), so that a failed comparison prints letters instead of numbers.
std::string names(const std::vector<uint64_t> &ids) {
  std::string out;
  for (uint64_t id : ids) out += char(id);
  return out;
}

// In "aBcd" with 'a' lost, 'b' comes next but has port 0, so the choice falls on 'c'. When no
// member qualifies, the result is an empty optional, which the loop turns into "" to compare.
TEST(FailoverRules, SuccessorIsTheFirstListeningComputerNotKnownLost) {
  struct Case {
    const char *what, *members, *lost, *successor;  // "" : nobody
  } cases[] = {
      {"the next in the list", "abcd", "a", "b"},
      {"several lost at once end at the first that lives", "abcd", "abc", "d"},
      {"one that does not listen cannot be reached", "aBcd", "a", "c"},
      {"everybody else lost: nobody", "abc", "abc", ""},
      {"a refused successor counts as lost for this survivor only", "abcd", "ab", "c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<MemberRecord> next = successor(list(c.members), ids(c.lost));
    EXPECT_EQ(next ? std::string(1, char(next->id)) : std::string(), c.successor);
  }
}

// With "abcd" and 'a' lost, 'c' needs word from 'b' and 'd' only, never from itself. A missing
// report is made up for by the member being known lost or by the deadline, and the deadline counts
// as passed at the exact moment it is reached.
TEST(FailoverRules, SuccessorWaitsForEveryComputerNotKnownLostUntilItsDeadline) {
  const Clock::time_point deadline = kStart + flushWait(kTimeout);
  struct Case {
    const char *what, *reported, *lost;
    Clock::time_point now;
    bool waits;
  } cases[] = {
      {"nobody reported yet", "", "a", kStart, true},
      {"one still missing", "b", "a", kStart, true},
      {"everybody reported", "bd", "a", kStart, false},
      {"the missing one is known lost", "b", "ad", kStart, false},
      {"the deadline has passed: the missing count as lost", "b", "a", deadline, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Report> reports;
    // Only the id differs between these reports; the entry numbers are the same for all, as this
    // rule is about who has reported.
    for (char n : std::string(c.reported)) reports.push_back({uint64_t(n), 10, 0, true});
    // This computer is 'c', the successor of a lost 'a'.
    EXPECT_EQ(waitsForReports(list("abcd"), 'c', ids(c.lost), reports, c.now, deadline),
              c.waits);
  }
}

// A source must have more entries than the successor's 10 and must still keep what comes after
// them. The report {'d', 15, 11} has the most but keeps only from 11, beyond 10, so 'b' with 12
// entries kept from 5 wins.
TEST(FailoverRules, SuccessorFetchesFromTheSurvivorWithTheMostEntriesItCanFollow) {
  struct Case {
    const char *what;
    std::vector<Report> reports;
    uint64_t own;
    int source;  // index into reports, -1: none
  } cases[] = {
      {"nobody has more", {{'b', 10, 0}, {'d', 8, 0}}, 10, -1},
      {"the one with the most", {{'b', 12, 0}, {'d', 15, 0}}, 10, 1},
      {"one that no longer keeps what follows the successor's last",
       {{'b', 12, 5}, {'d', 15, 11}}, 10, 0},
      {"nobody keeps it", {{'b', 15, 11}}, 10, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<size_t> source = fetchSource(c.reports, c.own);
    // The rule returns an index into the reports, not a member id; -1 stands for an empty result.
    EXPECT_EQ(source ? int(*source) : -1, c.source);
  }
}

// Each reporter must fit between what 'c' keeps and what it has, 4 to 10: 'b' at 3 lacks entries
// that are gone, and at 12 it has entries 'c' does not. Both land in behind. A member that never
// reported lands in silent, while one whose connection closed is in none of the three lists.
TEST(FailoverRules, NewListHoldsTheSurvivorsThatReportedAndCanFollowInTheOldOrder) {
  // This computer, 'c', has 10 entries and keeps from 4; 'a' sequenced.
  struct Case {
    const char *what;
    const char *members, *lost;
    std::vector<Report> reports;
    const char *taken, *silent, *behind;
  } cases[] = {
      {"everybody reported, in another order than the list",
       "abcde", "a", {{'e', 10, 0}, {'b', 9, 0}, {'d', 7, 0}}, "bde", "", ""},
      {"one did not report", "abcde", "a", {{'b', 10, 0}, {'e', 10, 0}}, "be", "d", ""},
      {"one lacks entries nobody keeps any more", "abcd", "a", {{'b', 3, 0}, {'d', 10, 0}},
       "d", "", "b"},
      {"one has entries the successor could not fetch", "abcd", "a",
       {{'b', 12, 0}, {'d', 10, 0}}, "d", "", "b"},
      {"one whose connection closed is left out without a line", "abcd", "a",
       {{'b', 10, 0, false}, {'d', 10, 0}}, "d", "", ""},
      {"a computer known lost is not waited for", "abcd", "ab", {{'d', 10, 0}}, "d", "", ""},
      {"alone", "ac", "a", {}, "", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Install plan = planInstall(list(c.members), 'c', ids(c.lost), c.reports, 10, 4);
    std::string taken;
    // taken holds indexes into the reports, in the order of the old list. Reports from e, b, d
    // therefore give 1, 2, 0, which reads "bde".
    for (size_t i : plan.taken) taken += char(c.reports[i].id);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(names(plan.silent), c.silent);
    EXPECT_EQ(names(plan.behind), c.behind);
  }
}

TEST(FailoverRules, SurvivorGivesUpOnASuccessorItCannotReachOrThatDoesNotTakeOver) {
  // Twice the failure timeout plus the flush wait, so 4 s plus flushWait(kTimeout). Exactly this
  // long still waits; one millisecond more gives up.
  const Clock::duration takeOver = 2 * kTimeout + flushWait(kTimeout);
  struct Case {
    const char *what;
    bool connecting, connected;
    Clock::duration since;
    Contact expected;
  } cases[] = {
      {"connecting, within the time", true, false, milliseconds(900), Contact::WAIT},
      {"connecting for too long", true, false, milliseconds(1100), Contact::NOT_REACHED},
      {"connected, waiting for the install", false, true, takeOver, Contact::WAIT},
      {"connected, no install in time", false, true, takeOver + milliseconds(1),
       Contact::NOT_TAKEN_OVER},
      // The connection's own close is what moves it on.
      {"neither", false, false, seconds(60), Contact::WAIT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checkContact(c.connecting, c.connected, kStart, kStart + c.since, kTimeout),
              c.expected);
  }
}

// The two limits treat equality differently. The deadline decides as soon as it is reached, but a
// fetch may last the full timeout: at 2000 ms it still waits, at 2001 ms it is too slow.
TEST(FailoverRules, SuccessorDecidesAtItsDeadlineAndGivesUpOnASlowFetch) {
  const Clock::time_point deadline = kStart + flushWait(kTimeout);
  struct Case {
    const char *what;
    bool fetching;
    Clock::time_point now;
    Successor expected;
  } cases[] = {
      {"before the deadline", false, deadline - milliseconds(1), Successor::WAIT},
      {"at the deadline", false, deadline, Successor::DECIDE},
      // A fetch keeps the decision back whatever the deadline.
      {"fetching, within the timeout", true, kStart + kTimeout, Successor::WAIT},
      {"fetching beyond the timeout", true, kStart + kTimeout + milliseconds(1),
       Successor::FETCH_TOO_SLOW},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checkSuccessor(c.fetching, kStart, deadline, c.now, kTimeout), c.expected);
  }
}

// A sign of life from the sequencer counts against the request only if it came more than 100 ms
// after it: 100 is tolerated, 101 refuses. Without a connection there is nothing to hear, so only
// the age of the request decides, and it must exceed tooLate.
TEST(FailoverRules, HeldRequestIsRefusedOnceTheSequencerIsHeardAfterItOrTooLate) {
  const Clock::duration tooLate = kTimeout + flushWait(kTimeout);
  struct Case {
    const char *what;
    std::optional<Clock::duration> heard;  // after the request came
    Clock::duration now;
    bool refused;
  } cases[] = {
      {"heard just before: the survivor may simply have noticed first",
       milliseconds(-10), milliseconds(50), false},
      // Frames sent before a loss come within kHeardAfterRequest of it.
      {"heard right after", milliseconds(100), milliseconds(150), false},
      {"heard well after: the sequencer lives", milliseconds(101), milliseconds(150), true},
      {"not connected, within the time", std::nullopt, tooLate, false},
      {"not connected, too late", std::nullopt, tooLate + milliseconds(1), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Clock::time_point> heard;
    // An offset of -10 ms puts the last word from the sequencer before the request, which arrived
    // at kStart. No offset leaves the optional empty, the case of no connection.
    if (c.heard) heard = kStart + *c.heard;
    EXPECT_EQ(refuseHeldRequest(heard, kStart, kStart + c.now, kTimeout), c.refused);
  }
}

}  // namespace
