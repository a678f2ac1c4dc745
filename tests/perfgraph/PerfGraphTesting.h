// Shared setup of the graph node's tests: Coin and the node class
// registered once, a clock the test sets by hand, and the node's private
// record for checking the ring and the scale.
#ifndef VELOTRIX_TESTS_PERFGRAPHTESTING_H
#define VELOTRIX_TESTS_PERFGRAPHTESTING_H

#include "SoPerfGraph.h"
#include "SoPerfGraphP.h"

#include <Inventor/SoDB.h>
#include <Inventor/SbString.h>
#include <Inventor/nodes/SoText2.h>

#include <gtest/gtest.h>

#include <string>

// Sample times are binary fractions, so differences such as "exactly one
// second older" hold exactly in double precision.
inline double & testClockNow()
{
  static double now = 1024.0;
  return now;
}

inline double testClock()
{
  return testClockNow();
}

class PerfGraphFixture : public ::testing::Test {
protected:
  static constexpr double kStartTime = 1024.0;

  static void SetUpTestSuite()
  {
    SoDB::init();
    SoPerfGraph::init();
  }

  void SetUp() override
  {
    testClockNow() = kStartTime;
    SoPerfGraph::setTimeSource(&testClock);
    graph = new SoPerfGraph;
    graph->ref();
    p = SoPerfGraphPrivate::of(graph);
  }

  void TearDown() override
  {
    graph->unref();
    SoPerfGraph::setTimeSource(nullptr);
  }

  // Adds a sample at `time`.
  void addAt(double time, float value)
  {
    testClockNow() = time;
    graph->addValue(value);
  }

  // Adds `count` samples of `value`, 1/64 s apart.
  void addRepeated(float value, int count)
  {
    for (int i = 0; i < count; ++i) addAt(testClockNow() + 1.0 / 64.0, value);
  }

  static std::string labelText(const SoText2 * label)
  {
    return label->string.getNum() > 0 ? std::string(label->string[0].getString()) : std::string();
  }

  std::string topText() const { return labelText(p->topLabel); }
  std::string averageText() const { return labelText(p->bottomLabel); }

  SoPerfGraph * graph = nullptr;
  SoPerfGraphPrivate * p = nullptr;
};

#endif
