// Captions of the performance graphs: above each graph's top-left corner, a
// line that says what the graph measures and in which unit, so that five
// bar graphs side by side can be told apart. The captions follow the
// graphs' placement fields and the window's size on every render, and stay
// whole inside the window.
#pragma once

#include <vector>

#include <Inventor/SbBox2f.h>
#include <Inventor/SbVec2s.h>

class SoPerfGraph;
class SoSeparator;

struct GraphCaption {
  const SoPerfGraph *graph;
  const char *text;
};

// The captions' sub-graph, not yet referenced: its own camera in window
// pixels, so it can be added anywhere after the graphs.
SoSeparator *createGraphCaptions(const std::vector<GraphCaption> &captions);

// Where graph lies in a window of windowSize pixels, from its fields, in
// pixels from the window's bottom-left corner.
SbBox2f graphRectangle(const SoPerfGraph *graph, const SbVec2s &windowSize);

// Where a caption's baseline starts: above the rectangle's top-left corner.
SbVec2f captionOrigin(const SbBox2f &graph);
