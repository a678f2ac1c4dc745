// The lines about the group's changes and the address text they use.
#include "GroupReports.h"

#include <cstdio>
#include <map>

#include <Inventor/SbTime.h>

#include "Settings.h"
#include "SoNetwork.h"

namespace {

// tnIP2Str's buffer: a dotted IPv4 address and its terminator.
constexpr int ADDRESS_TEXT_SIZE = 16;

// Refused connections come from outside and can come in floods (anyone can
// connect and fail the handshake): one line a second for each reason, and
// how many were held back once that second is over.
class RefusalLines {
public:
  bool mayPrint(const std::string &reason) {
    const SbTime now = SbTime::getTimeOfDay();
    Reason &r = reasons[reason];
    if (now - r.lastPrinted < SbTime(1.0)) {
      ++r.heldBack;
      return false;
    }
    r.lastPrinted = now;
    return true;
  }
  void reportHeldBack() {
    const SbTime now = SbTime::getTimeOfDay();
    for (auto &entry : reasons) {
      Reason &r = entry.second;
      if (r.heldBack == 0 || now - r.lastPrinted < SbTime(1.0)) continue;
      std::fprintf(stderr, "Refused %d more connection(s): %s.\n", r.heldBack,
                   entry.first.c_str());
      r.heldBack = 0;
    }
  }

private:
  struct Reason {
    SbTime lastPrinted = SbTime::zero();
    int heldBack = 0;
  };
  // Keyed by the reason's text; the reasons are few and fixed.
  std::map<std::string, Reason> reasons;
};

}  // namespace

std::string addressText(const SbInetAddr &address) {
  char ip[ADDRESS_TEXT_SIZE];
  if (!tnIP2Str(address.getIP(), ip, ADDRESS_TEXT_SIZE))
    std::snprintf(ip, sizeof ip, "???");
  return std::string(ip) + ":" + std::to_string(address.getPort());
}

// One line on standard error for each computer that joins or leaves (or is
// lost), naming the computer that sequences the group when that changed,
// and for each joiner this computer refused (at most one a second for each
// reason).
void reportGroupChanges(SoDistributionGroup *group) {
  static RefusalLines refusals;
  refusals.reportHeldBack();
  SoDistributionGroup::Change change;
  while (group->takeChange(change)) {
    const std::string who = addressText(change.address);
    switch (change.kind) {
    case SoDistributionGroup::Change::JOINED:
      if (change.id == SoNetwork::getThisComputer()->getId() &&
          group->isObserver())
        std::fprintf(stderr,
                     "Watching the group of %s; the group has %d computer(s).\n",
                     who.c_str(), change.groupSize);
      else if (change.id == SoNetwork::getThisComputer()->getId())
        std::fprintf(stderr,
                     "Joined the group of %s; the group has %d computer(s).\n",
                     who.c_str(), change.groupSize);
      else
        std::fprintf(stderr, "Computer %s joined; the group has %d computer(s).\n",
                     who.c_str(), change.groupSize);
      break;
    case SoDistributionGroup::Change::LEFT:
      if (!change.sequencerChanged)
        std::fprintf(stderr, "Computer %s left; the group has %d computer(s).\n",
                     who.c_str(), change.groupSize);
      else if (change.sequencerId == SoNetwork::getThisComputer()->getId())
        std::fprintf(stderr,
                     "Computer %s left; the group has %d computer(s); this "
                     "computer sequences it now.\n",
                     who.c_str(), change.groupSize);
      else
        std::fprintf(stderr,
                     "Computer %s left; the group has %d computer(s); computer "
                     "%s sequences it now.\n",
                     who.c_str(), change.groupSize,
                     addressText(change.sequencerAddress).c_str());
      break;
    case SoDistributionGroup::Change::REFUSED_TAG:
      if (!refusals.mayPrint("another particle count")) break;
      std::fprintf(stderr,
                   "Refused computer %s: it simulates %llu particles and this "
                   "group %d; use the same -particles value on every computer.\n",
                   who.c_str(), static_cast<unsigned long long>(change.tag),
                   particleCount);
      break;
    case SoDistributionGroup::Change::REFUSED_CLOSED:
      break;  // after the start; the joiner is told
    case SoDistributionGroup::Change::REFUSED_KEY:
      if (!refusals.mayPrint(change.why.getString())) break;
      std::fprintf(stderr, "Refused a connection from %s: %s.\n", who.c_str(),
                   change.why.getString());
      break;
    }
  }
}
