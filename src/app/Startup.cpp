// Group start-up and shutdown.
#include "Startup.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <Inventor/SbTime.h>
#include <Inventor/Qt/viewers/SoQtExaminerViewer.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/sensors/SoOneShotSensor.h>

#include "Ball.h"
#include "Console.h"
#include "Settings.h"
#include "Signals.h"
#include "SoNetwork.h"
#include "SoPerfGraph.h"
#include "WebView.h"
#include "World.h"

SoDistributionGroup *dg = nullptr;
bool simulationStarted = false;
bool catchingUp = false;

namespace {

constexpr int SPACE = 32;
constexpr int OPEN_CONNECTIONS = 32;
constexpr int SIMULATED_LATENCY = 21;
constexpr int ADDRESS_TEXT_SIZE = 16;
constexpr int GROUP_LINE_SIZE = 512;
// Exit code of a failed internal check at shutdown.
constexpr int EXIT_INTERNAL_CHECK = 3;
// Exit code of an observer that could not reach the group it was to watch.
constexpr int EXIT_NOT_OBSERVED = 4;
// Milliseconds between two process() calls while an observer catches up.
constexpr int CATCH_UP_PAUSE = 10;

void leaveGroup() {
  dg->deactivate();
  SoNetwork::disconnectAllComputers(1000, 0);
  SoNetwork::closeAllListeners();
  SoNetwork::disconnectAllComputers(0, 1);
}

std::string addressText(const SbInetAddr &address) {
  char ip[ADDRESS_TEXT_SIZE];
  if (!tnIP2Str(address.getIP(), ip, ADDRESS_TEXT_SIZE))
    std::snprintf(ip, sizeof ip, "???");
  return std::string(ip) + ":" + std::to_string(address.getPort());
}

// Why the last connect() failed, in the words of the joining computer's
// line; empty after a successful one.
std::string joinFailureReason() {
  switch (dg->getJoinError()) {
  case SoDistributionGroup::JOIN_OK:
    return std::string();
  case SoDistributionGroup::JOIN_UNREACHABLE:
    return "no connection to it (" +
           std::string(dg->getJoinErrorText().getString()) +
           "); is the address right and the computer reachable?";
  case SoDistributionGroup::JOIN_CONNECTION_REFUSED:
    return "the connection was refused (is Velotrix running there, listening "
           "on that port?)";
  case SoDistributionGroup::JOIN_NO_ANSWER:
    return "it did not answer as Velotrix does (" +
           std::string(dg->getJoinErrorText().getString()) + ")";
  case SoDistributionGroup::JOIN_GROUP_CLOSED:
    return "its group has already started and admits no more computers; "
           "start all computers before pressing SPACE";
  case SoDistributionGroup::JOIN_DIFFERENT_TAG:
    return "this computer simulates " + std::to_string(particleCount) +
           " particles and the group " + std::to_string(dg->getJoinGroupTag()) +
           "; use the same -particles value on every computer";
  default:
    return dg->getJoinErrorText().getString();
  }
}

// One line on standard error: why joining the peer failed, and that this
// computer goes on waiting alone.
void reportJoinFailure(const SbInetAddr &peer) {
  const std::string why = joinFailureReason();
  if (why.empty()) return;
  std::fprintf(stderr, "Could not join %s: %s. This computer waits alone.\n",
               addressText(peer).c_str(), why.c_str());
}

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
  noteGroupEvent(line);
}

}  // namespace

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
        groupLine("Watching the group of %s; the group has %d computer(s).",
                  who.c_str(), change.groupSize);
      else if (change.id == SoNetwork::getThisComputer()->getId())
        groupLine("Joined the group of %s; the group has %d computer(s).",
                  who.c_str(), change.groupSize);
      else
        groupLine("Computer %s joined; the group has %d computer(s).",
                  who.c_str(), change.groupSize);
      break;
    case SoDistributionGroup::Change::LEFT:
      if (!change.sequencerChanged)
        groupLine("Computer %s left; the group has %d computer(s).",
                  who.c_str(), change.groupSize);
      else if (change.sequencerId == SoNetwork::getThisComputer()->getId())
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

void onStartSimulation(SbTransaction *, SbTransaction *, void *,
                       unsigned int) {
  simulationStarted = true;
  std::printf("startSimulationTransaction commited.\n");
}

namespace {

// Watching the group at peerAddress (--observe): connects as an observer.
// A group that has started returns -1 at once, with catchingUp set; a
// waiting one is waited for as a member waits. Otherwise the exit code.
int startObserving();

// The waiting loop until a start transaction commits anywhere in the group
// (a member's SPACE sends one; an observer's does not), then the count of
// the group. Returns -1 when the group has started, otherwise the exit code.
int waitForStart();

}  // namespace

std::string listeningHostText() {
  const std::string text = addressText(dg->getListeningAddress());
  return text.substr(0, text.rfind(':'));
}

int startGroup() {
  SoNetwork::init();
  tnSet(SIMULATED_LATENCY, 0, simLatency);
  dg = SoNetwork::getDefaultDistributionGroup();
  dg->peerTimeout /= 5.0 * double(slowDown);
  dg->connectRetries = 0;
  // Members must simulate the same number of particles each; nobody joins
  // once a start is ordered.
  dg->setApplicationTag(uint64_t(particleCount));
  dg->closeAdmissionOn("startSimulation");
  // With a key, only computers holding the same key file get in.
  dg->setGroupKey(groupKey);
  SbTransaction::registerCallback("startSimulation", onStartSimulation);
  if (observeGroup) return startObserving();

  if (dg->startListening(uint16_t(listenPort))) {
    const SbInetAddr address = dg->getListeningAddress();
    char text[ADDRESS_TEXT_SIZE];
    if (!tnIP2Str(address.getIP(), text, ADDRESS_TEXT_SIZE)) {
      std::snprintf(text, sizeof text, "???");
    }
    std::printf("Listening at %s:%i\n", text, int(address.getPort()));
    std::fflush(stdout);
    if (!groupKey)
      std::fprintf(stderr,
                   "This group is open: any computer that can reach port %i "
                   "can join it, read and change what it shows. Give every "
                   "computer the same --group-key-file to close it.\n",
                   int(address.getPort()));
  } else {
    std::printf("Listening error.\n");
  }

  if (peerGiven) {
    if (peerAddress.getPort() == 0) peerAddress.setPort(uint16_t(listenPort));
    if (!dg->connect(peerAddress)) reportJoinFailure(peerAddress);
  } else if (!unusablePeer.empty()) {
    std::fprintf(stderr,
                 "Could not join \"%s\": not an address, or a host name that "
                 "does not resolve. This computer waits alone.\n",
                 unusablePeer.c_str());
  }

  std::printf("Waiting for other computers. Press SPACE to start.\n");
  return waitForStart();
}

namespace {

int startObserving() {
  // An observer takes no part in the group: it has no particles for others
  // to reach and never sequences, so it does not listen; it only reaches
  // out to the group.
  if (peerAddress.getPort() == 0) peerAddress.setPort(uint16_t(listenPort));
  const std::string where = addressText(peerAddress);
  dg->setObserver(TRUE);
  if (!dg->connect(peerAddress)) {
    std::fprintf(stderr, "Could not observe the group at %s: %s.\n",
                 where.c_str(), joinFailureReason().c_str());
    leaveGroup();
    return EXIT_NOT_OBSERVED;
  }
  const uint64_t tag = dg->getJoinGroupTag();
  if (tag == 0) {
    std::fprintf(stderr,
                 "Could not observe the group at %s: it did not say how many "
                 "particles its computers simulate.\n",
                 where.c_str());
    leaveGroup();
    return EXIT_NOT_OBSERVED;
  }
  const int members = dg->computer.getLength();
  const unsigned long long perComputer = tag;
  if (dg->isAdmissionClosed()) {
    std::printf("Observing the group at %s: it runs with %d computer(s) x %llu "
                "particle(s).\n",
                where.c_str(), members, perComputer);
    catchingUp = true;
    simulationStarted = true;
    std::printf("Initializing application with %i computer(s)...\n", members);
    return -1;
  }
  std::printf("Observing the group at %s: it waits for the start with %d "
              "computer(s) so far, %llu particle(s) each.\n",
              where.c_str(), members, perComputer);
  std::printf("Waiting for the group to start (SPACE on one of its computers "
              "starts it).\n");
  return waitForStart();
}

int waitForStart() {
  while (!simulationStarted) {
    SoNetwork::sleep(100);
    if (dg->process() == SoDistributionGroup::NOT_ACTIVE) {
      std::printf("SoDistributionGroup state changed to NOT_ACTIVE. Exiting.\n");
      return 0;
    }
    reportGroupChanges(dg);
    if (shutdownRequested()) {
      // Ctrl+C or SIGTERM while waiting: leave the group so that the others
      // are not left waiting for this computer.
      leaveGroup();
      restoreConsole();
      std::printf("Done.\n");
      return 0;
    }
    if (pollKey() != SPACE) continue;
    if (observeGroup) {
      // The group's own computers decide when it starts, and with whom: an
      // observer pressing SPACE early would leave out computers still on
      // their way.
      std::printf("SPACE pressed. This computer only watches; press SPACE on "
                  "a computer of the group to start it.\n");
      continue;
    }
    std::printf("SPACE pressed. Sending startSimulationTransaction...\n");
    SbTransaction *start = new SbTransaction(dg);
    start->setCommitCallback("startSimulation");
    start->schedule();
  }
  restoreConsole();
  // Whoever sequences closed admission when it ordered the start; no other
  // computer admits anybody either.
  if (!observeGroup) dg->setAdmission(FALSE);

  std::printf("Initializing application with %i computer(s)...\n",
              dg->computer.getLength());
  return -1;
}

}  // namespace

int catchUpWithGroup() {
  std::printf("Catching up with the group...\n");
  std::fflush(stdout);
  const SbTime begin = SbTime::getTimeOfDay();
  for (;;) {
    if (dg->process() == SoDistributionGroup::NOT_ACTIVE) {
      std::printf("SoDistributionGroup state changed to NOT_ACTIVE. Exiting.\n");
      return 0;
    }
    reportGroupChanges(dg);
    if (dg->isCaughtUp()) break;
    if (shutdownRequested()) {
      leaveGroup();
      restoreConsole();
      std::printf("Done.\n");
      return 0;
    }
    SoNetwork::sleep(CATCH_UP_PAUSE);
  }
  catchingUp = false;
  std::printf("Caught up with the group in %.2f s.\n",
              (SbTime::getTimeOfDay() - begin).getValue());
  return -1;
}

int shutdownGroup(SoOneShotSensor *tickSensor, SoQtExaminerViewer *viewer) {
  std::printf("Number of opened connections (before closing attempt): %i\n",
              int(tnGet(OPEN_CONNECTIONS, 0)));
  dg->deactivate();
  SoNetwork::disconnectAllComputers(1000, 0);
  SoNetwork::closeAllListeners();
  if (tnGet(OPEN_CONNECTIONS, 0) != 0) {
    std::printf("ERROR: Some connections have been left open.\n");
  }
  SoNetwork::disconnectAllComputers(0, 1);
  // The group keeps a reference to every registered container (ballRoot,
  // the overlay); the run is over, so give them back.
  dg->removeAllFromDict();

  delete tickSensor;
  delete viewer;

  sceneRoot->unref();
  sceneRoot = nullptr;
  releaseGraphs();

  if (SoNetwork::getThisComputer() == nullptr) {
    std::printf("Assertion failed: SoNetwork::getThisComputer()\n");
    std::fflush(stdout);
    std::exit(EXIT_INTERNAL_CHECK);
  }

  for (int i = 0; i < allBalls.getLength(); ++i) delete allBalls[i];
  allBalls.truncate(0);
  localBalls.truncate(0);

  delete[] densityBuffer;
  densityBuffer = nullptr;

  SoPerfGraph::cleanupClass();
  std::printf("Done.\n");
  return 0;
}
