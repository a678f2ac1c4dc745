// Joining the group, waiting for the start, and the orderly shutdown.
#pragma once

#include <string>

class SbTransaction;
class SoDistributionGroup;
class SoQtExaminerViewer;
class SoOneShotSensor;

// The group of this run; asked for once by startGroup.
extern SoDistributionGroup *dg;
// Set by onStartSimulation when a start transaction commits, and by
// startGroup for an observer of a group that had started before it came.
extern bool simulationStarted;
// Set by startGroup for an observer (--observe) of a group that had started
// before it came: the scene must be built and its containers registered,
// then catchUpWithGroup() run, before the main loop. Cleared once caught up.
extern bool catchingUp;

// The commit callback of the start transaction ("startSimulation").
void onStartSimulation(SbTransaction *transaction, SbTransaction *committed,
                       void *userData, unsigned int computerIndex);

// The address part of the "Listening at" line: where the group reaches this
// computer ("???" when it does not listen).
std::string listeningHostText();

// Starts the network layer, listens, connects to the peer and waits in the
// console loop until a start transaction commits anywhere in the group.
// An observer (--observe) does not listen; it connects as an observer and
// waits for the start only when the group has not started yet (otherwise
// catchingUp is set). Returns -1 when the group has started (go on with the
// scene), otherwise the exit code with which main returns at once.
int startGroup();

// An observer of a started group, once its scene is registered with the
// group: lets the group process its traffic until the group's state (taken
// at one point of its order) and everything ordered after it are applied.
// Returns -1 when caught up, otherwise the exit code with which main
// returns at once (the group ended, or Ctrl+C or SIGTERM).
int catchUpWithGroup();

// Leaves group and closes every connection: deactivates it, gives the
// other computers a second to be told, closes the listeners, then closes
// whatever is still open at once. With reportLeftOpen, says so when
// connections stayed open until that last step.
void leaveGroup(SoDistributionGroup *group, bool reportLeftOpen = false);

// Leaves the group, closes every connection and releases the sensor, the
// viewer, the scene and the particles. Returns main's exit code.
int shutdownGroup(SoOneShotSensor *tickSensor, SoQtExaminerViewer *viewer);
