// The world scene: camera, lights, the machine under the two view switches
// (phase 1), then the particles of the whole group, the density volume, the
// graphs and the overlay (phase 2).
#pragma once

#include <cstdint>
#include <vector>

#include <Inventor/SbVec3s.h>

class SoInfo;
class SoPerfGraph;
class SoSeparator;
class SoSwitch;
class SoVolumeData;
class SoPerspectiveCamera;
class SoDistributionGroup;
class SoQtExaminerViewer;

// Handles written by the two phases; nodes owned by the scene. The program
// holds one reference on sceneRoot.
extern SoSeparator *sceneRoot;
extern SoPerspectiveCamera *sceneCamera;
extern SoSeparator *simpleGeometry;
extern SoSeparator *detailGeometry;
extern SoSeparator *volumeRoot;
extern SoVolumeData *volumeData;
extern SbVec3s volumeDims;
// The block volumeData shows; owned by the program, replaced by the tick.
extern unsigned char *densityBuffer;

// The group's start record: how many computers the group started with and
// their ids, in group order ("3 id0 id1 id2"). Registered with the group
// after the overlay; written by every computer of the group when it has
// built its scene. A computer that leaves keeps its block of particles in
// every scene (hidden), so an observer that comes later learns from it how
// many blocks the scene holds and whose they are.
extern SoInfo *startRecord;

// The five performance graphs, created in phase 2 and fed by every tick;
// attached to the scene only with -graphs.
extern SoPerfGraph *intervalGraph;
extern SoPerfGraph *networkGraph;
extern SoPerfGraph *processGraph;
extern SoPerfGraph *stepGraph;
extern SoPerfGraph *idleGraph;

// Phase 1: sceneRoot (referenced once), camera, environment, shape hints,
// complexity, light and the machine under viewSwitch / viewDetailSwitch.
void buildWorldPhase1();

// Phase 2, the scene part: style switch with ballRoot and the density
// volume, second complexity, n x particlesPerComputer balls registered with
// the group in group order and coloured by block, localBalls for
// thisIndex (none on an observer of the group), every ball reset to the
// origin.
void buildWorldParticles(SoDistributionGroup *group, int numComputers,
                         int particlesPerComputer, int thisIndex);

// The colour of the particles simulated by the computer with group index
// block.
void blockColour(int block, float rgb[3]);

// Phase 2, after the viewer exists: frames the scene, creates the five
// graphs (attached when attachGraphs), adds the overlay last and registers
// it with the group, then the start record.
void buildWorldViewerPart(SoQtExaminerViewer *viewer,
                          SoDistributionGroup *group, bool attachGraphs);

// The two steps of buildWorldViewerPart after the framing. The program keeps
// a reference on every graph, since the tick feeds them even when they are
// not shown; releaseGraphs gives those references back.
void createGraphs(bool attachGraphs);
void releaseGraphs();
// viewer may be null where no window exists.
void attachOverlay(SoQtExaminerViewer *viewer, SoDistributionGroup *group);

// Creates startRecord and registers it with the group, after the overlay.
// A computer of the group then writes the group's list, as it is now (right
// after phase 2), into it by a transaction; an observer writes nothing.
void registerStartRecord(SoDistributionGroup *group);

// An observer caught up with a group that started before it came: when the
// start record names more computers than the scene has blocks (computers
// left before it came), appends the missing blocks, as the group's
// computers hold them, and hides the particles of every computer that is
// gone. A record that is missing, unreadable or does not hold every
// computer of the group changes nothing. Returns the number of computers
// that had left (0 when nothing changed); a total this computer cannot
// build is reported on standard error and changes nothing.
int adoptStartRecord(SoDistributionGroup *group, int particlesPerComputer,
                     int64_t particleCapacity);

// The computers' ids in a start record's text, or false when it is none.
bool parseStartRecord(const char *text, std::vector<uint64_t> &ids);
