// The lines about the group's changes and the address text they use.
#include "GroupReports.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <Inventor/SbTime.h>

#include "Banner.h"
#include "RefusalLines.h"
#include "Settings.h"
#include "SoNetwork.h"
#include "WebView.h"

namespace {

// tnIP2Str's buffer: a dotted IPv4 address and its terminator.
constexpr int ADDRESS_TEXT_SIZE = 16;
// A longer line is cut to 511 characters and a terminator by vsnprintf, not overrun.
constexpr int GROUP_LINE_SIZE = 512;

// One line about the group's computers on standard error, kept for the web
// view's page as well.
__attribute__((format(printf, 1, 2)))
void groupLine(const char *format, ...) {
  char line[GROUP_LINE_SIZE];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "%s\n", line);
  // The page's copy goes without the line feed that standard error gets.
  noteGroupEvent(line);
}

}  // namespace

// The port always follows the address, even when it is 0; computerText catches that case for a
// known address.
std::string addressText(const SbInetAddr &address) {
  char ip[ADDRESS_TEXT_SIZE];
  if (!tnIP2Str(address.getIP(), ip, ADDRESS_TEXT_SIZE))
    std::snprintf(ip, sizeof ip, "???");
  return std::string(ip) + ":" + std::to_string(address.getPort());
}

std::string computerText(const SbInetAddr &address) {
  // Port 0 with a real address marks a computer that does not listen, so the port is replaced by
  // words. With both zero there is nothing to explain, and the plain form is used.
  if (address.getPort() != 0 || address.getIP() == 0) return addressText(address);
  char ip[ADDRESS_TEXT_SIZE];
  if (!tnIP2Str(address.getIP(), ip, ADDRESS_TEXT_SIZE))
    std::snprintf(ip, sizeof ip, "???");
  return std::string(ip) + " (it could not listen: nobody can join the group through it)";
}

std::string sentence(const std::string &text) {
  // The empty test must come first, as back() is undefined on an empty string; empty text becomes
  // a lone ".".
  if (!text.empty() && std::strchr(".?!", text.back())) return text;
  return text + ".";
}

// One line on standard error for each computer that joins or leaves (or is
// lost), naming the computer that sequences the group when that changed,
// and for each joiner this computer refused (at most one a second for each
// reason).
void reportGroupChanges(SoDistributionGroup *group) {
  // Both limiters are static because they must remember earlier calls to hold lines back and
  // report them later.
  static RefusalLines refusals;
  static MembershipLines comings;
  // One time serves the whole call, so all changes taken in it are measured against the same
  // moment.
  const SbTime now = SbTime::getTimeOfDay();
  const bool observer = group->isObserver();
  // Refusals held back earlier come out before the new changes. These lines bring their own line
  // feed, since fputs adds none.
  for (const std::string &line : refusals.heldBackLines(now))
    std::fputs(line.c_str(), stderr);
  SoDistributionGroup::Change change;
  // Empties the group's queue: a break below leaves only the switch, so a line held back never
  // stops the changes after it.
  while (group->takeChange(change)) {
    // A refused joiner that does not listen has no address to name.
    const bool noAddress =
        change.address.getIP() == 0 && change.address.getPort() == 0;
    const std::string who =
        noAddress ? "(one that does not listen)" : computerText(change.address);
    switch (change.kind) {
    case SoDistributionGroup::Change::JOINED:
      // This computer's own arrival skips the limiter and shows no banner; an observer is told
      // that it watches rather than joined.
      if (change.id == SoNetwork::getThisComputer()->getId() &&
          group->isObserver())
        groupLine("Watching the group of %s; the group has %d computer(s).",
                  who.c_str(), change.groupSize);
      else if (change.id == SoNetwork::getThisComputer()->getId())
        groupLine("Joined the group of %s; the group has %d computer(s).",
                  who.c_str(), change.groupSize);
      else if (comings.mayPrint(true, change.groupSize, now)) {
        groupLine("Computer %s joined; the group has %d computer(s).",
                  who.c_str(), change.groupSize);
        // Inside the limiter's branch, so a join whose line is held back shows no banner either.
        // Departures differ: their banner is set before the limiter is asked.
        showBanner("Computer " + who + " joined: " +
                   std::to_string(change.groupSize) + " computers");
      }
      break;
    case SoDistributionGroup::Change::LEFT:
      // A size of 1 leaves just this computer, unless it is an observer, which then gets the
      // general text.
      if (!observer && change.groupSize <= 1)
        showBanner("Computer " + who + " left: this computer now runs alone");
      else
        showBanner("Computer " + who + " left: its particles are hidden");
      // Only a departure that leaves the sequencer unchanged may be held back; a new sequencer is
      // always named.
      if (!change.sequencerChanged) {
        if (comings.mayPrint(false, change.groupSize, now))
          groupLine("Computer %s left; the group has %d computer(s).",
                    who.c_str(), change.groupSize);
      } else if (change.sequencerId == SoNetwork::getThisComputer()->getId())
        groupLine("Computer %s left; the group has %d computer(s); this "
                  "computer sequences it now.",
                  who.c_str(), change.groupSize);
      else
        groupLine("Computer %s left; the group has %d computer(s); computer "
                  "%s sequences it now.",
                  who.c_str(), change.groupSize,
                  addressText(change.sequencerAddress).c_str());
      break;
    case SoDistributionGroup::Change::REFUSED_TAG:
      if (!refusals.mayPrint("it simulates another number of particles", who,
                             now))
        break;
      // Written straight to standard error, not through groupLine, so refusals do not reach the
      // web page. The joiner's tag is its particle count, cast to match %llu.
      std::fprintf(stderr,
                   "Refused computer %s: it simulates %llu particles and this "
                   "group %d on each computer; start it again with -particles "
                   "%d (every computer of a group uses the same value).\n",
                   who.c_str(), static_cast<unsigned long long>(change.tag),
                   particleCount, particleCount);
      break;
    case SoDistributionGroup::Change::REFUSED_CLOSED:
      if (!refusals.mayPrint("the group has started", who, now)) break;
      std::fprintf(stderr,
                   "Refused computer %s: the group has started and admits no "
                   "more computers (it can watch with --observe).\n",
                   who.c_str());
      break;
    case SoDistributionGroup::Change::REFUSED_KEY:
      // The reason is the text carried by the change, so each distinct text is limited separately,
      // and the change's count goes along with it.
      if (!refusals.mayPrint(change.why.getString(), who, now, change.count))
        break;
      std::fprintf(stderr, "Refused a connection from %s: %s\n", who.c_str(),
                   sentence(change.why.getString()).c_str());
      break;
    }
  }
  // Asked after the loop, so that joins and departures held back in this call are already counted.
  const std::string held = comings.heldBackLine(now);
  if (!held.empty()) {
    std::fputs(held.c_str(), stderr);
    // Drops the final line feed, which noteGroupEvent is not given elsewhere either; the test for
    // empty keeps size() - 1 from wrapping around.
    noteGroupEvent(held.substr(0, held.size() - 1).c_str());
  }
}
