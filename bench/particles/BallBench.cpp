// Cost of one motion step of a ball in flight. BM_BallStep/50 and /500 run
// the fewest and the most substeps; their difference divided by 450 is the
// cost of one substep alone, free of the per-step work (reading the
// position, the trajectory point and the transaction). BM_PublishPosition
// is the transaction alone. BM_StepBalls steps 1,000 balls side by side as
// the tick does; its "substep" counter is the time per substep and ball of
// the whole step, per-step work included. BM_TickStep steps 10,000 balls
// of 50 substeps as the tick does, with ballRoot's notification held back
// and ballRoot touched once, and the group processing the positions; its
// "ball" counter is the time per ball and tick. Its argument 0 steps them
// with ballRoot's notification on instead, as outside a tick.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include <Inventor/SoDB.h>
#include <Inventor/nodes/SoCoordinate3.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSwitch.h>
#include <Inventor/nodes/SoTranslation.h>

#include "Ball.h"
#include "HeldNotification.h"
#include "Motion.h"
#include "Parameters.h"
#include "SoNetwork.h"

namespace {

// Steps between two restarts of the ball: often enough that the explicit
// integration cannot blow the velocity up and the trajectory stays short.
const int stepsPerRound = 64;

void process() { SoNetwork::getDefaultDistributionGroup()->process(); }

// A ball circling near the origin with no gap field, so it never leaves.
void restart(Ball *ball) {
  process();
  ball->myTranslation->translation.setValue(1.0f, 0.0f, 0.5f);
  ball->velocity[0] = 0.1f;
  ball->velocity[1] = 0.0f;
  ball->velocity[2] = 0.05f;
  ball->gapSide = 1.0f;
  ball->inField = 1.0f;
  ball->inFlight = true;
  ball->myCoordinates->point.setNum(1);
  ball->numPoints = 1;
}

// Balls under ballRoot, restarted.
SbList<Ball *> restartedBalls(int count) {
  SbList<Ball *> group;
  for (int i = 0; i < count; ++i) {
    Ball *ball = new Ball;
    ball->activate();
    group.append(ball);
  }
  for (int i = 0; i < count; ++i) restart(group[i]);
  return group;
}

// After every stepsPerRound steps all balls restart, outside the timing.
void restartAfterRound(benchmark::State &state, int &steps, const SbList<Ball *> &group) {
  if (++steps != stepsPerRound) return;
  state.PauseTiming();
  for (int i = 0; i < group.getLength(); ++i) restart(group[i]);
  steps = 0;
  state.ResumeTiming();
}

// Fails the run if a ball left, then takes the balls out of the scene.
void releaseBalls(benchmark::State &state, SbList<Ball *> &group) {
  for (int i = 0; i < group.getLength(); ++i)
    if (!group[i]->inFlight) state.SkipWithError("a ball left the machine");
  process();
  ballRoot->removeAllChildren();
  for (int i = 0; i < group.getLength(); ++i) delete group[i];
  group.truncate(0);
}

void BM_BallStep(benchmark::State &state) {
  const int substeps = static_cast<int>(state.range(0));
  magneticField = 5.0f;
  speed = 1.0f;
  // 2000 substeps per simulated second at speed 1.
  const SbTime dt(substeps / 2000.0);
  Ball *ball = new Ball;
  ball->activate();
  restart(ball);
  int steps = 0;
  for (auto _ : state) {
    ball->step(dt, 0.0f);
    if (++steps == stepsPerRound) {
      state.PauseTiming();
      restart(ball);
      steps = 0;
      state.ResumeTiming();
    }
  }
  if (!ball->inFlight) state.SkipWithError("the ball left the machine");
  state.counters["substep"] = benchmark::Counter(
      substeps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  process();
  ballRoot->removeAllChildren();
  delete ball;
}
BENCHMARK(BM_BallStep)->Arg(50)->Arg(500);

void BM_StepBalls(benchmark::State &state) {
  const int substeps = static_cast<int>(state.range(0));
  const int balls = 1000;
  magneticField = 5.0f;
  speed = 1.0f;
  const SbTime dt(substeps / 2000.0);
  SbList<Ball *> group = restartedBalls(balls);
  int steps = 0;
  for (auto _ : state) {
    stepBalls(group, dt, 0.0f);
    restartAfterRound(state, steps, group);
  }
  state.counters["substep"] = benchmark::Counter(
      double(substeps) * balls,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  releaseBalls(state, group);
}
BENCHMARK(BM_StepBalls)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_TickStep(benchmark::State &state) {
  const bool heldBack = state.range(0) != 0;
  const int balls = 10000;
  const int substeps = 50;
  magneticField = 5.0f;
  speed = 1.0f;
  const SbTime dt(substeps / 2000.0);
  SbList<Ball *> group = restartedBalls(balls);
  // The trajectories are shown, so a notification that is not held back
  // climbs all the way up.
  for (int i = 0; i < balls; ++i) group[i]->myTrajectorySwitch->whichChild = 0;
  trajectoryChild = 0;
  int steps = 0;
  for (auto _ : state) {
    {
      // As the tick holds ballRoot (QuietWrites.h).
      vnet::HeldNotification held(heldBack ? ballRoot : nullptr);
      stepBalls(group, dt, 0.0f);
      process();
    }
    restartAfterRound(state, steps, group);
  }
  state.counters["ball"] = benchmark::Counter(
      balls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  trajectoryChild = -1;
  releaseBalls(state, group);
}
BENCHMARK(BM_TickStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PublishPosition(benchmark::State &state) {
  Ball *ball = new Ball;
  ball->activate();
  const SbVec3f position(1.0f, 0.0f, 0.5f);
  int published = 0;
  for (auto _ : state) {
    ball->publishPosition(position);
    if (++published == stepsPerRound) {
      state.PauseTiming();
      process();
      published = 0;
      state.ResumeTiming();
    }
  }
  process();
  ballRoot->removeAllChildren();
  delete ball;
}
BENCHMARK(BM_PublishPosition);

}  // namespace

int main(int argc, char **argv) {
  // As the program: reads are recorded, not verified.
  setenv("CVE_VERIFY_TRANSACTION_EXECUTION", "0", 1);
  SoDB::init();
  if (!SoNetwork::init()) return 1;
  ballRoot = new SoSeparator;
  ballRoot->ref();
  SoNetwork::getDefaultDistributionGroup()->appendToDict(ballRoot);
  // As the world scene registers it: positions set without notification,
  // ballRoot touched once per process().
  SoNetwork::getDefaultDistributionGroup()->setBatchedNotify(ballRoot, TRUE);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ballRoot->unref();
  return 0;
}
