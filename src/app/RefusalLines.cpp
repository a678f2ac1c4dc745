// The rate limits of the refusal lines and of the lines of joins and leaves.
#include "RefusalLines.h"

namespace {

// One line of each reason at most in this time.
const SbTime QUIET_TIME(1.0);

}  // namespace

bool RefusalLines::mayPrint(const std::string &reason, const std::string &who,
                            const SbTime &now, int count) {
  // A reason seen for the first time gets a new entry with lastPrinted at zero, so its first
  // refusal counts as outside the quiet second.
  Reason &r = reasons[reason];
  const bool quiet = now - r.lastPrinted < QUIET_TIME;
  // Outside the quiet second one of the count is printed and the rest are held: a count of 5 adds
  // 4 then, but 5 within it.
  const int held = quiet ? count : count - 1;
  if (held > 0) {
    r.heldBack += held;
    if (r.firstHeldBack.empty()) r.firstHeldBack = who;
    else if (who != r.firstHeldBack) r.othersHeldBack = true;
    // Held back by the layer: from more than the one it names.
    if (count > 1) r.othersHeldBack = true;
  }
  // A held refusal leaves lastPrinted alone, so the second runs from the last printed line and a
  // steady flood cannot silence its reason for longer.
  if (quiet) return false;
  r.lastPrinted = now;
  return true;
}

std::vector<std::string> RefusalLines::heldBackLines(const SbTime &now) {
  std::vector<std::string> lines;
  for (auto &entry : reasons) {
    Reason &r = entry.second;
    if (r.heldBack == 0 || now - r.lastPrinted < QUIET_TIME) continue;
    std::string reason = entry.first;
    // For an empty text size() - 1 wraps round to npos, which find_last_of returns too, so
    // emptiness needs its own test.
    if (reason.empty() || reason.find_last_of(".?!") != reason.size() - 1)
      reason += ".";
    lines.push_back("Refused " + std::to_string(r.heldBack) +
                    " more connection(s) from " + r.firstHeldBack +
                    (r.othersHeldBack ? " and other computers" : "") + ": " +
                    reason + "\n");
    r.heldBack = 0;
    r.firstHeldBack.clear();
    r.othersHeldBack = false;
  }
  return lines;
}

bool MembershipLines::mayPrint(bool joined, int groupSize, const SbTime &now) {
  lastGroupSize = groupSize;
  // No new second starts while changes are held back. Until heldBackLine has told them, later
  // changes are held too, so no single line overtakes the summary.
  if (now - secondStarted >= QUIET_TIME && joinedHeldBack == 0 && leftHeldBack == 0) {
    secondStarted = now;
    printed = 0;
  }
  if (printed < kLinesPerSecond && joinedHeldBack == 0 && leftHeldBack == 0) {
    ++printed;
    return true;
  }
  ++(joined ? joinedHeldBack : leftHeldBack);
  return false;
}

std::string MembershipLines::heldBackLine(const SbTime &now) {
  if ((joinedHeldBack == 0 && leftHeldBack == 0) || now - secondStarted < QUIET_TIME)
    return "";
  std::string what;
  if (joinedHeldBack) what = std::to_string(joinedHeldBack) + " more computer(s) joined";
  // 3 joins and 2 leaves give "3 more computer(s) joined and 2 left"; leaves alone must name the
  // computers themselves.
  if (leftHeldBack)
    what += (what.empty() ? std::to_string(leftHeldBack) + " more computer(s)"
                          : " and " + std::to_string(leftHeldBack)) +
            " left";
  joinedHeldBack = leftHeldBack = 0;
  // The next second starts with the next change.
  secondStarted = SbTime::zero();
  return what + " in the last second; the group has " + std::to_string(lastGroupSize) +
         " computer(s).\n";
}
