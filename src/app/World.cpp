// The world scene that every computer of the group shows.
#include "World.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <Inventor/Qt/viewers/SoQtExaminerViewer.h>
#include <Inventor/SbViewportRegion.h>
#include <Inventor/nodes/SoComplexity.h>
#include <Inventor/nodes/SoDirectionalLight.h>
#include <Inventor/nodes/SoEnvironment.h>
#include <Inventor/nodes/SoMaterial.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoScale.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoShapeHints.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoText2.h>

#include "Ball.h"
#include "Density.h"
#include "Geometry.h"
#include "GraphCaptions.h"
#include "LeftComputers.h"
#include "Overlay.h"
#include "Parameters.h"
#include "SharedParameters.h"
#include "SoBallRoot.h"
#include "SoNetwork.h"
#include "SoPerfGraph.h"
#include "SoTransferFunction.h"
#include "SoVolumeData.h"
#include "SoVolumeRender.h"
#include "SoVolumeRendering.h"
#include "Settings.h"

// The build functions fill these in, and buildWorldPhase1 must come first because the later ones
// add to sceneRoot. The scene's nodes live as children of sceneRoot, which the program holds by a
// reference of its own.
SoSeparator *sceneRoot = nullptr;
SoPerspectiveCamera *sceneCamera = nullptr;
SoSeparator *simpleGeometry = nullptr;
SoSeparator *detailGeometry = nullptr;
SoSeparator *volumeRoot = nullptr;
SoVolumeData *volumeData = nullptr;
SbVec3s volumeDims(64, 64, 64);
unsigned char *densityBuffer = nullptr;

// Null before createGraphs and again after releaseGraphs.
SoPerfGraph *intervalGraph = nullptr;
SoPerfGraph *networkGraph = nullptr;
SoPerfGraph *processGraph = nullptr;
SoPerfGraph *stepGraph = nullptr;
SoPerfGraph *idleGraph = nullptr;

namespace {

// Exit code of a group whose list does not hold this computer at its index.
constexpr int EXIT_WRONG_INDEX = 2;

// Knows orders 1 to 14 and gives null for others. The caller adds the result unchecked, so its
// loop bounds and these cases must change together.
SoSeparator *machinePart(int order) {
  switch (order) {
    case 1: return createDeeWall(0.5f, -6.5f, 3, -0.2f);
    case 2: return createDeeWall(0, 7, 3, 0.2f);
    case 3: return createDeePlate(0.5f, -6.5f, 3, -0.2f, 1);
    case 4: return createDeePlate(0.5f, -6.5f, 3, -0.2f, 0);
    case 5: return createDeePlate(0, 7, 3, 0.2f, 1);
    case 6: return createDeePlate(0, 7, 3, 0.2f, 0);
    case 7: return createCylinder(7, 5, 5, SbColor(0.7f, 0.7f, 1.0f));
    case 8: return createCylinder(7, 5, -5, SbColor(0.7f, 0.1f, 0.1f));
    case 9: return createCylinder(0.2f, 0.2f, 0, SbColor(0, 0.5f, 1));
    case 10: return createBox(15, 5, 5, 15, 0, 0, SbColor(0.4f, 0.41f, 0.31f));
    case 11: return createBox(15, 5, 5, -15, 0, 0, SbColor(0.4f, 0.41f, 0.31f));
    case 12: return createBox(5, 45, 15, 0, 10, 0, SbColor(0.28f, 0.1f, 0.11f));
    case 13:
      return createBox(5, 45, 15, 0, -10.5f, 0, SbColor(0.28f, 0.1f, 0.11f));
    case 14: return createBox(-5, 1, 5, -15, 0, -5, SbColor(0.7f, 0.1f, 0.7f));
  }
  return nullptr;
}

// Parts 1, 2, 8, 9 and 13 are the simple view; the others are detail.
bool isSimplePart(int order) {
  return order == 1 || order == 2 || order == 8 || order == 9 || order == 13;
}

// The origin is on the right, which is why createGraphs passes negative x positions.
SoPerfGraph *createGraph(float x, float y) {
  SoPerfGraph *graph = new SoPerfGraph;
  graph->horScreenOrigin.setValue(SoPerfGraph::RIGHT);
  graph->horAlignment.setValue(SoPerfGraph::RIGHT);
  graph->position.setValue(x, y);
  return graph;
}

}  // namespace

void buildWorldPhase1() {
  sceneRoot = new SoSeparator;
  // A new node starts with a count of zero. This reference keeps a passing ref and unref from
  // deleting the whole scene.
  sceneRoot->ref();

  sceneCamera = new SoPerspectiveCamera;
  // Mainly the direction matters here, a look slightly upwards from the front: viewAll later keeps
  // the orientation and moves the camera until the scene fits.
  sceneCamera->position.setValue(0, -5, 20);
  sceneCamera->pointAt(SbVec3f(0, 0, 0), SbVec3f(0, 1, 0));
  sceneRoot->addChild(sceneCamera);

  SoEnvironment *environment = new SoEnvironment;
  environment->ambientIntensity.setValue(1.0f);
  sceneRoot->addChild(environment);

  SoShapeHints *hints = new SoShapeHints;
  // Inventor takes a known vertex order with an unknown shape type as a request for two-sided
  // lighting without culling back faces, so open shapes are lit from inside too.
  hints->vertexOrdering.setValue(SoShapeHints::COUNTERCLOCKWISE);
  hints->shapeType.setValue(SoShapeHints::UNKNOWN_SHAPE_TYPE);
  sceneRoot->addChild(hints);

  SoComplexity *complexity = new SoComplexity;
  // A property acts on the siblings after it. This low value holds for the machine and, unless
  // they set their own, the particles, up to the SoComplexity that buildWorldParticles adds.
  complexity->type.setValue(SoComplexity::SCREEN_SPACE);
  complexity->value.setValue(0.1f);
  sceneRoot->addChild(complexity);

  sceneRoot->addChild(new SoDirectionalLight);

  simpleGeometry = new SoSeparator;
  detailGeometry = new SoSeparator;
  // The detail switch lies inside simpleGeometry, so turning viewSwitch off hides the whole
  // machine, while turning viewDetailSwitch off leaves the simple parts. Child 0 shows the
  // geometry in both.
  viewSwitch = new SoSwitch;
  viewDetailSwitch = new SoSwitch;
  viewSwitch->addChild(simpleGeometry);
  viewSwitch->whichChild.setValue(0);
  sceneRoot->addChild(viewSwitch);
  viewDetailSwitch->addChild(detailGeometry);
  viewDetailSwitch->whichChild.setValue(0);
  simpleGeometry->addChild(viewDetailSwitch);

  // The order decides the child index, from which the web view tells parts apart. simpleGeometry
  // already holds the detail switch as child 0, so parts 1, 2 and 8 become its children 1, 2 and
  // 3, while part 3 is child 0 of detailGeometry.
  for (int order = 1; order <= 14; ++order) {
    SoSeparator *part = machinePart(order);
    (isSimplePart(order) ? simpleGeometry : detailGeometry)->addChild(part);
  }
}

void blockColour(int block, float rgb[3]) {
  static const float colours[5][3] = {{0, 0, 0.5f},
                                      {0.5f, 0, 0},
                                      {0.5f, 0.5f, 0},
                                      {0, 0.5f, 0.5f},
                                      {0.5f, 0.5f, 0.5f}};
  // Blocks from 4 on share the last row: block 7 is grey like block 4. The block must not be
  // negative.
  const float *colour = colours[block < 4 ? block : 4];
  rgb[0] = colour[0];
  rgb[1] = colour[1];
  rgb[2] = colour[2];
}

// Each computer creates the balls of the whole group, its own and the others', in the same order.
// An index therefore means the same particle everywhere, and colours, local balls and write rights
// are all worked out from it. Needs the scene root from buildWorldPhase1.
void buildWorldParticles(SoDistributionGroup *group, int numComputers,
                         int particlesPerComputer, int thisIndex) {
  SoBallRoot::initClass();
  ballRoot = new SoBallRoot;
  volumeRoot = new SoSeparator;
  styleSwitch = new SoSwitch;
  // Child 0 is the particles and child 1 the density volume; styleChild chooses by these indices.
  styleSwitch->addChild(ballRoot);
  styleSwitch->addChild(volumeRoot);
  styleSwitch->whichChild.setValue(styleChild);
  sceneRoot->addChild(styleSwitch);

  SoComplexity *complexity = new SoComplexity;
  complexity->type.setValue(SoComplexity::SCREEN_SPACE);
  complexity->value.setValue(10.0f);
  sceneRoot->addChild(complexity);

  SoVolumeRendering::init();
  // The dimensions go in by address and are read again below, so the volume is described with the
  // values computeDensity leaves there.
  densityBuffer = computeDensity(&volumeDims);
  volumeData = new SoVolumeData;
  volumeData->setVolumeData(volumeDims, densityBuffer,
                            SoVolumeData::UNSIGNED_BYTE, 0);
  volumeRoot->addChild(volumeData);
  SoTransferFunction *transfer = new SoTransferFunction;
  transfer->colorMap.setValue(4.0f);
  volumeRoot->addChild(transfer);
  SoScale *scale = new SoScale;
  // The scale must stand before the SoVolumeRender, since a transform acts only on what is
  // traversed after it.
  scale->scaleFactor.setValue(10, 10, 10);
  volumeRoot->addChild(scale);
  volumeRoot->addChild(new SoVolumeRender);

  group->appendToDict(ballRoot);
  // Thousands of positions arrive per tick: the group sets them without
  // notification (src/network/scene/QuietWrites.h says which fields, and
  // who touches what afterwards).
  group->setBatchedNotify(ballRoot, TRUE);

  const int total = numComputers * particlesPerComputer;
  for (int k = 0; k < total; ++k) {
    Ball *ball = new Ball;
    allBalls.append(ball);
    ball->activate();
  }
  // An observer simulates nothing: it has no block of its own, and every
  // ball moves by the group's transactions.
  const bool observer = group->isObserver();
  // The choice of this computer's particles rests on the group's list
  // holding this computer at this computer's index; checked before the
  // index picks them. An observer is in no list and picks none.
  if (!observer && (thisIndex < 0 || thisIndex >= group->computer.getLength() ||
                    group->computer[thisIndex] != SoNetwork::getThisComputer())) {
    std::printf("Wrong index of thisComputer in replicationGroup.\n");
    std::fflush(stdout);
    // With a wrong index this computer would move a block whose write rights belong to another
    // one, so the program ends instead of going on.
    std::exit(EXIT_WRONG_INDEX);
  }
  // With 100 particles for each computer, index 2 takes balls 200 to 299, the same range
  // registerParticleRights gives to owner 2.
  for (int j = 0; j < particlesPerComputer && !observer; ++j) {
    localBalls.append(allBalls[thisIndex * particlesPerComputer + j]);
  }
  for (int k = 0; k < total; ++k) {
    float rgb[3];
    // The integer division gives the block: with 100 in each, ball 250 is in block 2. If
    // particlesPerComputer is 0, total is 0 too and the division is never reached.
    blockColour(k / particlesPerComputer, rgb);
    allBalls[k]->myMaterial->diffuseColor.setValue(rgb[0], rgb[1], rgb[2]);
  }

  for (int k = 0; k < total; ++k) allBalls[k]->resetPosition();
  // Noted at the start, because the web view lists the computers by this order and still shows one
  // that has left as absent.
  rememberStartingComputers(group->computer, particlesPerComputer);
  registerParticleRights(group, numComputers, particlesPerComputer);
}

void registerParticleRights(SoDistributionGroup *group, int numComputers,
                            int particlesPerComputer) {
  // Block k of particles belongs to the k-th computer of the start (an
  // observer learns them from the group; they stay in place when some leave).
  std::vector<uint64_t> owners = group->getClosedGroupIds();
  // The ids of a closed group come first; without them the order of the group's current list
  // decides who owns which block.
  if (owners.empty())
    for (int i = 0; i < group->computer.getLength(); ++i)
      owners.push_back(group->computer[i]->getId());
  // If fewer owners are known than numComputers, the blocks beyond them get no entry.
  for (int k = 0; k < numComputers && k < int(owners.size()); ++k) {
    SoDistributionGroup::WriteRights rights;
    rights.writers = SoDistributionGroup::OWNER_ONLY;
    rights.owner = owners[size_t(k)];
    rights.firstChild = k * particlesPerComputer;
    rights.numChildren = particlesPerComputer;
    rights.fields = {SbName("translation")};
    rights.positionBound = PARTICLE_POSITION_BOUND;
    // A failure is reported and the loop goes on, so the other blocks still get their rights.
    if (!group->addWriteRights(ballRoot, rights))
      std::fprintf(stderr, "The rights of computer %d's particles were not registered.\n", k);
  }
}

void buildWorldViewerPart(SoQtExaminerViewer *viewer,
                          SoDistributionGroup *group, bool attachGraphs) {
  // The camera is fitted before the graphs and the overlay join the scene, so that their extent
  // does not count in the view. The particles should be in place by then.
  sceneCamera->viewAll(sceneRoot, viewer->getViewportRegion(), 1.0f);
  createGraphs(attachGraphs);
  attachOverlay(viewer, group);
}

void buildWorldWithoutViewer(SoDistributionGroup *group, bool attachGraphs,
                             short width, short height) {
  // Without a window, the given width and height supply the aspect ratio the fit needs.
  sceneCamera->viewAll(sceneRoot, SbViewportRegion(width, height), 1.0f);
  createGraphs(attachGraphs);
  attachOverlay(nullptr, group);
}

void createGraphs(bool attachGraphs) {
  // The class must be registered with Inventor before the first graph is made.
  SoPerfGraph::initClass();
  intervalGraph = createGraph(-0.03f, 0.03f);
  networkGraph = createGraph(-0.03f, 0.3f);
  processGraph = createGraph(-0.5f, 0.03f);
  stepGraph = createGraph(-0.5f, 0.3f);
  idleGraph = createGraph(-0.03f, 0.6f);
  // The graphs are fed every tick whether or not they are shown, so the
  // program keeps a reference on each.
  for (SoPerfGraph *graph :
       {intervalGraph, networkGraph, processGraph, stepGraph, idleGraph}) {
    // When the graphs are not attached, this reference is the only thing keeping them alive;
    // releaseGraphs gives it back.
    graph->ref();
    if (attachGraphs) sceneRoot->addChild(graph);
  }
  if (attachGraphs) sceneRoot->addChild(createGraphCaptions(graphCaptions()));
}

std::vector<GraphCaption> graphCaptions() {
  // The graph pointers are copied at the time of the call, so call this after createGraphs;
  // earlier they are null.
  return {{intervalGraph, "Tick interval [s]"},
          {networkGraph, "Network traffic, sent + received [bytes/s]"},
          {processGraph, "Group processing + pause [s]"},
          {stepGraph, "Particle stepping [s]"},
          {idleGraph, "Idle between ticks [s]"}};
}

void releaseGraphs() {
  // Pointers to the globals are listed, not their values, so that each global itself becomes null
  // and a second call does nothing. A graph in the scene lives on until the scene lets go of it.
  for (SoPerfGraph **graph : {&intervalGraph, &networkGraph, &processGraph,
                              &stepGraph, &idleGraph}) {
    if (*graph) (*graph)->unref();
    *graph = nullptr;
  }
}

void attachOverlay(SoQtExaminerViewer *viewer, SoDistributionGroup *group) {
  // The overlay comes first because the rights below are registered on it, with each label found
  // by its child index. viewer is null when there is no window.
  overlayRoot = createOverlay(viewer);
  sceneRoot->addChild(overlayRoot);
  group->appendToDict(overlayRoot);
  // B, E and Ratio: one string each, written by the group's computers; by
  // observers where they hold the group's key or the group lets them.
  const bool observersWrite = groupKey != nullptr || observersMayWrite;
  // Each label must read as a value of its parameter, or no computer
  // draws it: the physics and the label never disagree, and no peer's
  // text reaches the renderer unbounded.
  struct LabelRule {
    SoText2 *label;
    // A plain function pointer, so the checks below are lambdas without captures and reach their
    // prefix and step table as globals.
    bool (*accepts)(const char *text, size_t length);
  };
  const LabelRule labels[] = {
      {magneticFieldLabel,
       [](const char *t, size_t n) {
         return isParameterLabel(t, n, magneticFieldPrefix, MAGNETIC_FIELD_STEPS);
       }},
      {electricFieldLabel,
       [](const char *t, size_t n) {
         return isParameterLabel(t, n, electricFieldPrefix, ELECTRIC_FIELD_STEPS);
       }},
      {ratioLabel,
       [](const char *t, size_t n) {
         return isParameterLabel(t, n, ratioPrefix, RATIO_STEPS);
       }},
  };
  for (const LabelRule &entry : labels) {
    SoText2 *label = entry.label;
    SoDistributionGroup::WriteRights rights;
    rights.maxBytes = int(MAX_PARAMETER_LABEL_BYTES);
    rights.acceptsValue = entry.accepts;
    // MEMBERS leaves observers out; ANYONE lets them write too.
    rights.writers = observersWrite ? SoDistributionGroup::ANYONE
                                    : SoDistributionGroup::MEMBERS;
    // findChild gives -1 for a label that is not a direct child. The test below then skips the
    // registration and prints the message.
    rights.firstChild = overlayRoot->findChild(label);
    rights.numChildren = 1;
    rights.fields = {SbName("string")};
    // The string field of SoText2 can hold many lines; a parameter label is exactly one.
    rights.maxValues = 1;
    if (rights.firstChild < 0 || !group->addWriteRights(overlayRoot, rights))
      std::fprintf(stderr, "The rights of a parameter label were not registered.\n");
  }
  // Follows the same rule as the rights above: a member may change the parameters, an observer
  // only if observersWrite is true.
  sharedParametersWritable = observersWrite || !group->isObserver();
}
