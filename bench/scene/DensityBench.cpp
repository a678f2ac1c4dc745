// Cost of one density block for the balls of a large group, spread over the
// machine as in flight. BM_ComputeDensity/0 is the allocation and clearing
// of the block alone.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "Density.h"

namespace {

float uniform(float low, float high) {
  return low + (high - low) * (std::rand() / static_cast<float>(RAND_MAX));
}

void BM_ComputeDensity(benchmark::State &state) {
  const int balls = static_cast<int>(state.range(0));
  std::srand(1);
  for (int n = 0; n < balls; n++) {
    Ball *ball = new Ball;
    ball->myTranslation->translation.setValue(uniform(-7.0f, 7.0f), uniform(-1.5f, 1.5f),
                                              uniform(-7.0f, 7.0f));
    allBalls.append(ball);
  }
  const SbVec3s dims(64, 64, 64);
  for (auto _ : state) {
    unsigned char *block = computeDensity(&dims);
    benchmark::DoNotOptimize(block);
    delete[] block;
  }
  state.counters["ball"] = benchmark::Counter(
      balls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  for (int n = 0; n < allBalls.getLength(); n++) delete allBalls[n];
  allBalls.truncate(0);
}
BENCHMARK(BM_ComputeDensity)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  SoDB::init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
