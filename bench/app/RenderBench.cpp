// Frame rate of the world scene with N balls in flight: the real scene of
// the program (machine, style switch, ballRoot with N particles of one
// computer) rendered into an offscreen 1000 x 750 target, camera framed as
// the program frames it, the balls moved between frames as the group's
// positions move them. Two structures of the particles side by side:
//   before  ballRoot a plain separator, each ball with a sphere node of its
//           own and the separators' default caching, positions written with
//           notification (the structure the program had until now);
//   shared  the structure the program builds now: one sphere node shared
//           by every ball, ballRoot an SoBallRoot that draws the balls in
//           batches, positions written as the network layer's batched mode
//           writes them, and the heap held between frames as the program
//           holds it (set once the previous structure's runs are done, so
//           those run as the program did before).
// N = 1 gives the cost of the machine alone; BM_RenderEmpty the cost of a
// frame with nothing in it (clearing, finishing, reading back).
// Rendering goes through Mesa (llvmpipe under Xvfb) and includes reading
// the frame back. Besides frames/s, the processor time of a frame: on the
// rendering thread (Coin, and Mesa's vertex and triangle set-up) and in the
// whole process (with Mesa's rasterising threads); those are steadier than
// frames/s on a shared machine.
//
// Usage: render_bench [benchmark flags]   (needs DISPLAY)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <benchmark/benchmark.h>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSphere.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "Density.h"
#include "GLRenderTarget.h"
#include "Memory.h"
#include "Overlay.h"
#include "Parameters.h"
#include "SoNetwork.h"
#include "World.h"

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 750;
enum Structure { BEFORE = 0, SHARED = 1 };

GLRenderTarget *target = nullptr;

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Renders once and adds the processor time it took, on this thread and in
// the whole process, to the sums.
bool renderFrame(SoNode *root, double &threadCpu, double &processCpu) {
  const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const bool done = target->render(root);
  threadCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
  processCpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
  return done;
}

void reportFrames(benchmark::State &state, double threadCpu, double processCpu) {
  const double frames = double(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["thread_ms"] = 1e3 * threadCpu / frames;
  state.counters["process_ms"] = 1e3 * processCpu / frames;
}

// The structure before: ballRoot a plain separator, every ball with a
// sphere node of its own and separators with their default caching.
void useStructureBefore() {
  SoSeparator *plain = new SoSeparator;
  for (int i = 0; i < ballRoot->getNumChildren(); ++i) plain->addChild(ballRoot->getChild(i));
  styleSwitch->replaceChild(ballRoot, plain);
  ballRoot = plain;
  for (int i = 0; i < allBalls.getLength(); ++i) {
    SoSeparator *body = static_cast<SoSeparator *>(allBalls[i]->myGraph->getChild(0));
    SoSphere *sphere = new SoSphere;
    sphere->radius.setValue(0.1f);
    body->replaceChild(2, sphere);
    body->renderCaching = SoSeparator::AUTO;
    body->boundingBoxCaching = SoSeparator::AUTO;
    body->renderCulling = SoSeparator::AUTO;
    body->pickCulling = SoSeparator::AUTO;
  }
}

// Balls spread over the machine as in flight, on a spiral; frame f turns
// them a little further.
void placeBalls(int frame, Structure structure) {
  const int n = allBalls.getLength();
  for (int i = 0; i < n; ++i) {
    const double angle = i * 0.37 + frame * 0.05;
    const double radius = 0.3 + 5.5 * double(i) / n;
    const SbVec3f p(float(radius * std::cos(angle)), float(std::sin(i * 0.5)),
                    float(radius * std::sin(angle)));
    SoSFVec3f &field = allBalls[i]->myTranslation->translation;
    if (structure == SHARED) {
      field.enableNotify(FALSE);
      field.setValue(p);
      field.enableNotify(TRUE);
    } else {
      field.setValue(p);
    }
  }
  if (structure == SHARED) ballRoot->touch();
}

void buildScene(int balls, Structure structure) {
  buildWorldPhase1();
  buildWorldParticles(SoNetwork::getDefaultDistributionGroup(), 1, balls, 0);
  if (structure == BEFORE) useStructureBefore();
  sceneCamera->viewAll(sceneRoot, target->getViewportRegion(), 1.0f);
}

void releaseScene() {
  sceneRoot->unref();
  sceneRoot = nullptr;
  for (int i = 0; i < allBalls.getLength(); ++i) delete allBalls[i];
  allBalls.truncate(0);
  localBalls.truncate(0);
  delete[] densityBuffer;
  densityBuffer = nullptr;
}

void BM_RenderWorld(benchmark::State &state) {
  const int balls = int(state.range(0));
  const Structure structure = Structure(state.range(1));
  state.SetLabel(structure == BEFORE ? "before" : "shared");
  if (structure == SHARED) holdFreedHeap(FRAME_HEAP_BYTES);
  buildScene(balls, structure);
  int frame = 0;
  placeBalls(frame, structure);
  target->render(sceneRoot);  // first frame: GL objects and caches
  double threadCpu = 0, processCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    placeBalls(++frame, structure);
    state.ResumeTiming();
    if (!renderFrame(sceneRoot, threadCpu, processCpu)) {
      state.SkipWithError(target->errorString().c_str());
      break;
    }
  }
  reportFrames(state, threadCpu, processCpu);
  releaseScene();
}
// The previous structure's runs first: the heap setting of the shared ones
// stays for the rest of the process.
BENCHMARK(BM_RenderWorld)
    ->ArgsProduct({{1, 1000, 4000, 10000}, {BEFORE}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_RenderWorld)
    ->ArgsProduct({{1, 1000, 4000, 10000}, {SHARED}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// A frame with nothing but the camera: what clearing, finishing and reading
// back the 1000 x 750 target cost by themselves.
void BM_RenderEmpty(benchmark::State &state) {
  SoSeparator *root = new SoSeparator;
  root->ref();
  root->addChild(new SoPerspectiveCamera);
  target->render(root);
  double threadCpu = 0, processCpu = 0;
  for (auto _ : state) {
    if (!renderFrame(root, threadCpu, processCpu)) {
      state.SkipWithError(target->errorString().c_str());
      break;
    }
  }
  reportFrames(state, threadCpu, processCpu);
  root->unref();
}
BENCHMARK(BM_RenderEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
  setenv("CVE_VERIFY_TRANSACTION_EXECUTION", "0", 1);
  SoDB::init();
  if (!SoNetwork::init()) return 1;
  GLRenderTarget renderTarget(kWidth, kHeight);
  if (!renderTarget.isValid()) {
    std::fprintf(stderr, "render_bench: %s\n", renderTarget.errorString().c_str());
    return 1;
  }
  target = &renderTarget;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
