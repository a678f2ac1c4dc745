// The world scene: camera, lights, the machine under the two view switches
// (phase 1), then the particles of the whole group, the density volume, the
// graphs and the overlay (phase 2).
#pragma once

#include <Inventor/SbVec3s.h>

#include "GraphCaptions.h"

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

// Positions of particles farther than this from the centre (in any
// coordinate) are refused by the group: the machine spans about 15 units,
// and a particle that leaves it is reset long before.
constexpr float PARTICLE_POSITION_BOUND = 1000.0f;
// Registers each computer's block of particles as written by it alone.
void registerParticleRights(SoDistributionGroup *group, int numComputers,
                            int particlesPerComputer);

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
// it with the group.
void buildWorldViewerPart(SoQtExaminerViewer *viewer,
                          SoDistributionGroup *group, bool attachGraphs);

// The same without a viewer (--no-window): frames the scene for a window of
// width x height pixels, as the viewer would show it.
void buildWorldWithoutViewer(SoDistributionGroup *group, bool attachGraphs,
                             short width, short height);

// The two steps of buildWorldViewerPart after the framing. The program keeps
// a reference on every graph, since the tick feeds them even when they are
// not shown; releaseGraphs gives those references back.
void createGraphs(bool attachGraphs);
// What each graph measures and its unit, shown above it with -graphs.
std::vector<GraphCaption> graphCaptions();
void releaseGraphs();
// viewer may be null where no window exists.
void attachOverlay(SoQtExaminerViewer *viewer, SoDistributionGroup *group);
