// Cost of SoPerfGraph::addValue per call, in the layout a 640 x 480 window
// gives (128 x 128 image, 112 samples on show, 132-slot ring):
//  - steady state: the top stays put, one image row is drawn per sample;
//  - in a viewed scene: the same with the graph under a separator that a
//    viewer-like delayed sensor watches, as in the running program;
//  - top change: every call moves the top, so the visible rows are redrawn.
// Samples are stamped 1/60 s apart by a fake clock, so the one-second
// average is refreshed about every 21st call as at 60 ticks a second.
#include "SoPerfGraph.h"
#include "SoPerfGraphP.h"

#include <Inventor/SoDB.h>
#include <Inventor/SbViewportRegion.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

double benchTime = 1000.0;

double benchClock()
{
  return benchTime += 1.0 / 60.0;
}

SoPerfGraph * makeLaidOutGraph()
{
  SoDB::init();
  SoPerfGraph::init();
  SoPerfGraph::setTimeSource(&benchClock);
  SoPerfGraph * graph = new SoPerfGraph;
  graph->ref();
  // What the first render does: lay out and size image and ring.
  SoPerfGraphPrivate::of(graph)->updateLayout(SbViewportRegion(640, 480), true);
  return graph;
}

// Values in [0.5, 1.5): the top stays at 2 whatever leaves the ring.
std::vector<float> steadyValues()
{
  std::mt19937 random(42);
  std::uniform_real_distribution<float> spread(0.5f, 1.5f);
  std::vector<float> values(4096);
  for (float & v : values) v = spread(random);
  return values;
}

void BM_AddValueSteadyState(benchmark::State & state)
{
  SoPerfGraph * graph = makeLaidOutGraph();
  const std::vector<float> values = steadyValues();
  size_t i = 0;
  for (auto _ : state) {
    graph->addValue(values[i++ & 4095]);
  }
  graph->unref();
}
BENCHMARK(BM_AddValueSteadyState);

void BM_AddValueInViewedScene(benchmark::State & state)
{
  SoPerfGraph * graph = makeLaidOutGraph();
  SoSeparator * root = new SoSeparator;
  root->ref();
  root->addChild(graph);
  SoNodeSensor redraw([](void *, SoSensor *) {}, nullptr);
  redraw.attach(root);
  const std::vector<float> values = steadyValues();
  size_t i = 0;
  for (auto _ : state) {
    graph->addValue(values[i++ & 4095]);
  }
  redraw.detach();
  root->unref();
  graph->unref();
}
BENCHMARK(BM_AddValueInViewedScene);

void BM_AddValueWithTopChange(benchmark::State & state)
{
  SoPerfGraph * graph = makeLaidOutGraph();
  SoPerfGraphPrivate * p = SoPerfGraphPrivate::of(graph);
  for (int k = 0; k < p->numValues; ++k) graph->addValue(1.0f);
  for (auto _ : state) {
    // Forget the scale, so the next sample sets a new top and redraws.
    p->maxValue = 0.0f;
    p->graphTop = 0.0f;
    graph->addValue(1.0f);
  }
  graph->unref();
}
BENCHMARK(BM_AddValueWithTopChange);

} // namespace
