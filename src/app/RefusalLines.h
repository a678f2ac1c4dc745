// Refused connections come from outside and can come in floods (anyone can
// connect and fail the handshake): one line a second for each reason, and
// once that second is over, one line saying how many were held back and
// where they came from.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <Inventor/SbTime.h>

class RefusalLines {
public:
  // Whether the line of a refusal for reason, of the computer at who, may
  // be printed at time now; if not, it is counted as held back. count > 1:
  // it stands for that many (the others were held back before it came), of
  // which only the first can be printed.
  bool mayPrint(const std::string &reason, const std::string &who,
                const SbTime &now, int count = 1);
  // The summary lines (with their line feeds) of the reasons whose second
  // is over, each naming where the held-back refusals came from.
  std::vector<std::string> heldBackLines(const SbTime &now);

private:
  struct Reason {
    SbTime lastPrinted = SbTime::zero();
    int heldBack = 0;
    std::string firstHeldBack;    // who the first one held back came from
    bool othersHeldBack = false;  // and whether others came too
  };
  // Keyed by the reason's text; the reasons are few and fixed.
  std::map<std::string, Reason> reasons;
};

// Joins and leaves come in floods too when a crowd joins and leaves before
// the start: the first few of each second are a line each, the rest of
// that second are counted and told in one line once it is over.
class MembershipLines {
public:
  // Lines of joins and leaves printed in one second at most.
  static constexpr int kLinesPerSecond = 10;
  // Whether the line of a join (joined) or leave may be printed at time
  // now; if not, it is counted as held back. groupSize: after the change.
  bool mayPrint(bool joined, int groupSize, const SbTime &now);
  // Once the second of held-back changes is over, the line (with its line
  // feed) that tells them; "" otherwise.
  std::string heldBackLine(const SbTime &now);

private:
  SbTime secondStarted = SbTime::zero();
  int printed = 0;
  int joinedHeldBack = 0;
  int leftHeldBack = 0;
  int lastGroupSize = 0;
};
