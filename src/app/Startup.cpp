// Group start-up and shutdown.
#include "Startup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <Inventor/SbTime.h>
#include <Inventor/Qt/viewers/SoQtExaminerViewer.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/sensors/SoOneShotSensor.h>

#include "Ball.h"
#include "Banner.h"
#include "Console.h"
#include "GroupReports.h"
#include "ListenFailure.h"
#include "Settings.h"
#include "Signals.h"
#include "SoNetwork.h"
#include "SoPerfGraph.h"
#include "World.h"

SoDistributionGroup *dg = nullptr;
bool simulationStarted = false;
bool catchingUp = false;

namespace {

constexpr int SPACE = 32;
// Exit code of a failed internal check at shutdown.
constexpr int EXIT_INTERNAL_CHECK = 3;
// Exit code of an observer that could not reach the group it was to watch.
constexpr int EXIT_NOT_OBSERVED = 4;
// Milliseconds between two process() calls while an observer catches up.
constexpr int CATCH_UP_PAUSE = 10;

// Why the last connect() to peer failed, in the words of the joining
// computer's line, with what to do; empty after a successful one.
std::string joinFailureReason(const SbInetAddr &peer) {
  switch (dg->getJoinError()) {
  case SoDistributionGroup::JOIN_OK:
    return std::string();
  case SoDistributionGroup::JOIN_UNREACHABLE:
    return "no connection to it (" +
           std::string(dg->getJoinErrorText().getString()) +
           "); is the address right and the computer reachable?";
  case SoDistributionGroup::JOIN_CONNECTION_REFUSED:
    return "the connection was refused: nothing listens on port " +
           std::to_string(peer.getPort()) +
           " there. The computer to join must be started first: start "
           "Velotrix there (with -l " +
           std::to_string(peer.getPort()) + "), then this one again.";
  case SoDistributionGroup::JOIN_NO_ANSWER:
    return "it did not answer as Velotrix does (" +
           std::string(dg->getJoinErrorText().getString()) + ")";
  case SoDistributionGroup::JOIN_GROUP_CLOSED:
    return "its group has already started and admits no more computers. To "
           "watch it, start this computer with --observe " +
           addressText(peer) + " instead.";
  case SoDistributionGroup::JOIN_DIFFERENT_TAG:
    return "this computer simulates " + std::to_string(particleCount) +
           " particles and that group " +
           std::to_string(dg->getJoinGroupTag()) +
           " on each computer; start this one again with -particles " +
           std::to_string(dg->getJoinGroupTag()) +
           " (every computer of a group uses the same value).";
  default:
    return dg->getJoinErrorText().getString();
  }
}

// One line on standard error: why joining the peer failed, and that this
// computer goes on waiting alone.
void reportJoinFailure(const SbInetAddr &peer) {
  const std::string why = joinFailureReason(peer);
  if (why.empty()) return;
  std::fprintf(stderr, "Could not join %s: %s This computer waits alone.\n",
               addressText(peer).c_str(), sentence(why).c_str());
}

}  // namespace

// After a failed join: what it means for the lesson, in the terminal and,
// once the window opens, on it.
static void reportRunningAlone(const std::string &peer) {
  std::fprintf(stderr,
               "This computer will run alone, without the others' particles, "
               "unless it is started again with the right address (the one "
               "the first computer printed after \"Listening at\").\n");
  showBanner("This computer runs alone: it could not join " + peer);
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
  tnSet(SoNetworkCounter::SIMULATED_LATENCY, simLatency);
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
  // Nothing another computer sends is written unless the rights registered
  // with the scene (World.cpp) allow it, from the first moment on.
  dg->requireWriteRights();
  if (observeGroup) return startObserving();

  if (dg->startListening(uint16_t(listenPort))) {
    const SbInetAddr address = dg->getListeningAddress();
    std::printf("Listening at %s\n", addressText(address).c_str());
    std::fflush(stdout);
    if (!groupKey)
      std::fprintf(stderr,
                   "This group is open: any computer that can reach port %i "
                   "can join it, read and change what it shows. Give every "
                   "computer the same --group-key-file to close it.\n",
                   int(address.getPort()));
  } else {
    std::printf("Listening error.\n");
    std::fflush(stdout);
    const uint16_t port = uint16_t(listenPort);
    std::fputs(listenFailureLine(port, findListenFailure(port)).c_str(),
               stderr);
  }

  if (peerGiven) {
    if (peerAddress.getPort() == 0) peerAddress.setPort(uint16_t(listenPort));
    if (!dg->connect(peerAddress)) {
      reportJoinFailure(peerAddress);
      reportRunningAlone(addressText(peerAddress));
    }
  } else if (!unusablePeer.empty()) {
    std::fprintf(stderr,
                 "Could not join \"%s\": not an address, or a host name that "
                 "does not resolve. This computer waits alone.\n",
                 unusablePeer.c_str());
    reportRunningAlone("\"" + unusablePeer + "\"");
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
    std::fprintf(stderr, "Could not observe the group at %s: %s\n",
                 where.c_str(), sentence(joinFailureReason(peerAddress)).c_str());
    leaveGroup(dg);
    return EXIT_NOT_OBSERVED;
  }
  const uint64_t tag = dg->getJoinGroupTag();
  if (tag == 0) {
    std::fprintf(stderr,
                 "Could not observe the group at %s: it did not say how many "
                 "particles its computers simulate.\n",
                 where.c_str());
    leaveGroup(dg);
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
      leaveGroup(dg);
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
      leaveGroup(dg);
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

void leaveGroup(SoDistributionGroup *group, bool reportLeftOpen) {
  group->deactivate();
  SoNetwork::disconnectAllComputers(1000, 0);
  SoNetwork::closeAllListeners();
  if (reportLeftOpen && tnGet(SoNetworkCounter::OPEN_CONNECTIONS) != 0) {
    std::printf("ERROR: Some connections have been left open.\n");
  }
  SoNetwork::disconnectAllComputers(0, 1);
}

int shutdownGroup(SoOneShotSensor *tickSensor, SoQtExaminerViewer *viewer) {
  std::printf("Number of opened connections (before closing attempt): %i\n",
              int(tnGet(SoNetworkCounter::OPEN_CONNECTIONS)));
  leaveGroup(dg, true);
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
