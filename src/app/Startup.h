// Joining the group, waiting for the start, and the orderly shutdown.
#pragma once

class SbTransaction;
class SoDistributionGroup;
class SoQtExaminerViewer;
class SoOneShotSensor;

// The group of this run; asked for once by startGroup.
extern SoDistributionGroup *dg;
// Set by onStartSimulation when a start transaction commits.
extern bool simulationStarted;

// The commit callback of the start transaction ("startSimulation").
void onStartSimulation(SbTransaction *transaction, SbTransaction *committed,
                       void *userData, unsigned int computerIndex);

// Starts the network layer, listens, connects to the peer and waits in the
// console loop until a start transaction commits anywhere in the group.
// Returns -1 when the group has started (go on with the scene), otherwise
// the exit code with which main returns at once.
int startGroup();

// Prints one line on standard error for each change of the group since
// the last call (a computer joined, left or was lost; a joiner refused).
void reportGroupChanges(SoDistributionGroup *group);

// Leaves the group, closes every connection and releases the sensor, the
// viewer, the scene and the particles. Returns main's exit code.
int shutdownGroup(SoOneShotSensor *tickSensor, SoQtExaminerViewer *viewer);
