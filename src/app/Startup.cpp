// Group start-up and shutdown.
#include "Startup.h"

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
#include "World.h"

SoDistributionGroup *dg = nullptr;
bool simulationStarted = false;

namespace {

constexpr int SPACE = 32;
constexpr int OPEN_CONNECTIONS = 32;
constexpr int SIMULATED_LATENCY = 21;
constexpr int ADDRESS_TEXT_SIZE = 16;
// Exit code of a failed internal check at shutdown.
constexpr int EXIT_INTERNAL_CHECK = 3;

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

// One line on standard error: why joining the peer failed, and that this
// computer goes on waiting alone.
void reportJoinFailure(const SbInetAddr &peer) {
  const std::string where = addressText(peer);
  std::string why;
  switch (dg->getJoinError()) {
  case SoDistributionGroup::JOIN_OK:
    return;
  case SoDistributionGroup::JOIN_UNREACHABLE:
    why = "no connection to it (" + std::string(dg->getJoinErrorText().getString()) +
          "); is the address right and the computer reachable?";
    break;
  case SoDistributionGroup::JOIN_CONNECTION_REFUSED:
    why = "the connection was refused (is Velotrix running there, listening "
          "on that port?)";
    break;
  case SoDistributionGroup::JOIN_NO_ANSWER:
    why = "it did not answer as Velotrix does (" +
          std::string(dg->getJoinErrorText().getString()) + ")";
    break;
  case SoDistributionGroup::JOIN_GROUP_CLOSED:
    why = "its group has already started and admits no more computers; "
          "start all computers before pressing SPACE";
    break;
  case SoDistributionGroup::JOIN_DIFFERENT_TAG:
    why = "this computer simulates " + std::to_string(particleCount) +
          " particles and the group " + std::to_string(dg->getJoinGroupTag()) +
          "; use the same -particles value on every computer";
    break;
  default:
    why = dg->getJoinErrorText().getString();
    break;
  }
  std::fprintf(stderr, "Could not join %s: %s. This computer waits alone.\n",
               where.c_str(), why.c_str());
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
      if (change.id == SoNetwork::getThisComputer()->getId())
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

void onStartSimulation(SbTransaction *, SbTransaction *, void *,
                       unsigned int) {
  simulationStarted = true;
  std::printf("startSimulationTransaction commited.\n");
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
  SbTransaction::registerCallback("startSimulation", onStartSimulation);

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
    if (pollKey() == SPACE) {
      std::printf("SPACE pressed. Sending startSimulationTransaction...\n");
      SbTransaction *start = new SbTransaction(dg);
      start->setCommitCallback("startSimulation");
      start->schedule();
    }
  }
  restoreConsole();
  // Whoever sequences closed admission when it ordered the start; no other
  // computer admits anybody either.
  dg->setAdmission(FALSE);

  std::printf("Initializing application with %i computer(s)...\n",
              dg->computer.getLength());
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
