// Frame rate of the density view: a new 64 x 64 x 64 byte block handed to
// the volume node and rendered every frame, as the simulation tick does
// while the density style is shown. Rendering goes to an offscreen
// framebuffer of the given size (on Xvfb: Mesa's software rasteriser) and
// includes reading the frame back.
#include "GLRenderTarget.h"
#include "SoTransferFunction.h"
#include "SoVolumeData.h"
#include "SoVolumeRender.h"
#include "SoVolumeRendering.h"

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoPerspectiveCamera.h>
#include <Inventor/nodes/SoScale.h>
#include <Inventor/nodes/SoSeparator.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int kDim = 64;
constexpr size_t kVoxels = size_t(kDim) * kDim * kDim;
constexpr int kFrames = 16;
constexpr int kBalls = 500;

// Blocks like the density view's: balls on a widening spiral, each a
// particle voxel (200) with six halo neighbours (100); each frame moves
// them a little further.
std::vector<std::vector<uint8_t>> makeFrames()
{
  std::vector<std::vector<uint8_t>> frames(kFrames, std::vector<uint8_t>(kVoxels, 0));
  const int offsets[6] = {1, -1, kDim, -kDim, kDim * kDim, -kDim * kDim};
  for (int f = 0; f < kFrames; ++f) {
    for (int b = 0; b < kBalls; ++b) {
      const double angle = b * 0.37 + f * 0.05;
      const double radius = 0.3 + 6.5 * b / kBalls;
      const int i = static_cast<int>(radius * std::cos(angle) * 3.2) + kDim / 2;
      const int j = static_cast<int>(std::sin(b * 0.5) * 3.2) + kDim / 2;
      const int k = static_cast<int>(radius * std::sin(angle) * 3.2) + kDim / 2;
      const int index = i + j * kDim + k * kDim * kDim;
      frames[f][index] = 200;
      for (int offset : offsets)
        if (frames[f][index + offset] != 200)
          frames[f][index + offset] = 100;
    }
  }
  return frames;
}

struct Scene {
  SoSeparator *root;
  SoPerspectiveCamera *camera;
  SoVolumeData *data;

  Scene()
  {
    SoDB::init();
    SoVolumeRendering::init();
    root = new SoSeparator;
    root->ref();
    camera = new SoPerspectiveCamera;
    camera->orientation.setValue(SbRotation(SbVec3f(1, 0, 0), -0.6f));
    root->addChild(camera);
    data = new SoVolumeData;
    auto *function = new SoTransferFunction;
    function->colorMap.setValue(4.0f);
    auto *scale = new SoScale;
    scale->scaleFactor.setValue(10, 10, 10);
    root->addChild(data);
    root->addChild(function);
    root->addChild(scale);
    root->addChild(new SoVolumeRender);
  }
  ~Scene() { root->unref(); }
};

void run(benchmark::State &state, bool changing)
{
  GLRenderTarget target(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!target.isValid()) {
    state.SkipWithError(target.errorString().c_str());
    return;
  }
  auto frames = makeFrames();
  Scene scene;
  scene.data->setVolumeData(SbVec3s(kDim, kDim, kDim), frames[0].data());
  scene.camera->viewAll(scene.root, target.getViewportRegion());
  target.render(scene.root);

  size_t frame = 0;
  for (auto _ : state) {
    if (changing) {
      frame = (frame + 1) % frames.size();
      scene.data->setVolumeData(SbVec3s(kDim, kDim, kDim), frames[frame].data());
    }
    if (!target.render(scene.root)) {
      state.SkipWithError(target.errorString().c_str());
      return;
    }
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

void BM_VolumeUpdateAndRender(benchmark::State &state) { run(state, true); }
void BM_VolumeRenderUnchanged(benchmark::State &state) { run(state, false); }

} // namespace

BENCHMARK(BM_VolumeUpdateAndRender)->Args({640, 480})->Args({1024, 768})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VolumeRenderUnchanged)->Args({640, 480})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
