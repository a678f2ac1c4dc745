// Group start-up and shutdown.
#include "Startup.h"

#include <cstdio>
#include <cstdlib>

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

}  // namespace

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

  if (dg->startListening(uint16_t(listenPort))) {
    const SbInetAddr address = dg->getListeningAddress();
    char text[ADDRESS_TEXT_SIZE];
    if (!tnIP2Str(address.getIP(), text, ADDRESS_TEXT_SIZE)) {
      std::snprintf(text, sizeof text, "???");
    }
    std::printf("Listening at %s:%i\n", text, int(address.getPort()));
    if (!groupKey)
      std::printf("This group is open: any computer that can reach port %i "
                  "can join it, read and change what it shows. Give every "
                  "computer the same --group-key-file to close it.\n",
                  int(address.getPort()));
  } else {
    std::printf("Listening error.\n");
  }

  if (peerGiven) {
    if (peerAddress.getPort() == 0) peerAddress.setPort(uint16_t(listenPort));
    dg->connect(peerAddress);
  }

  std::printf("Waiting for other computers. Press SPACE to start.\n");
  SbTransaction::registerCallback("startSimulation", onStartSimulation);

  while (!simulationStarted) {
    SoNetwork::sleep(100);
    if (dg->process() == SoDistributionGroup::NOT_ACTIVE) {
      std::printf("SoDistributionGroup state changed to NOT_ACTIVE. Exiting.\n");
      return 0;
    }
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
