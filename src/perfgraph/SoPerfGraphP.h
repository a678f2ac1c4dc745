// The private record of SoPerfGraph: the sample ring, the scale, the layout
// state and the handles into the node's internal scene. Only the node's own
// source and its tests and benchmarks include this header; users of the node
// see SoPerfGraph.h alone.
#ifndef VELOTRIX_SOPERFGRAPHP_H
#define VELOTRIX_SOPERFGRAPHP_H

#include <Inventor/SbVec3f.h>
#include <Inventor/SbViewportRegion.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/sensors/SoNodeSensor.h>

#include <vector>

class SoPerfGraph;
class SoOrthographicCamera;
class SoCoordinate3;
class SoIndexedTriangleStripSet;
class SoTexture2;
class SoTextureCoordinate2;
class SoTranslation;
class SoText2;
class SoSensor;

class SoPerfGraphPrivate {
public:
  // Bytes per texel of the graph image: red, green, blue, alpha.
  static constexpr int TEXTURE_COMPONENTS = 4;
  // Slots the ring holds beyond the samples on show.
  static constexpr int EXTRA_SAMPLES = 20;
  // Ring size until the first render sizes it to the graph.
  static constexpr int INITIAL_SAMPLES = 148;
  // Largest image side, in texels: the image stays within what OpenGL
  // implementations take as a texture, and within 256 MiB.
  static constexpr int MAX_IMAGE_SIDE = 8192;

  explicit SoPerfGraphPrivate(SoPerfGraph * owner);
  ~SoPerfGraphPrivate();
  SoPerfGraphPrivate(const SoPerfGraphPrivate &) = delete;
  SoPerfGraphPrivate & operator=(const SoPerfGraphPrivate &) = delete;

  static SoPerfGraphPrivate * of(SoPerfGraph * node) { return nodePrivate(node); }

  // Places quad, labels and camera for `region`; with allowResize also
  // resizes the image and the ring when the graph's pixel size asks for it.
  void updateLayout(const SbViewportRegion & region, bool allowResize);
  // Moves a label that would reach past the window's left or right edge
  // inside it, by the width of its text; a label that fits stays where the
  // layout put it. Run by each render, after updateLayout.
  void keepLabelsInside(const SbViewportRegion & region);
  // Redraws the visible rows of the image from the ring, oldest first.
  void redrawImage();
  // Moves the texture window so the newest row ends at the right edge.
  void updateTexCoords(int rows);
  static void fieldSensorCB(void * data, SoSensor * sensor);
  // Ends the program, naming the failed invariant text and the line, unless
  // condition holds. Kept in every build type.
  static void check(bool condition, const char * text, int line);

  // The largest value in the ring; NaN entries are skipped.
  float largestValue() const;
  void buildScene();
  void resizeRing(int newNumValues);

  std::vector<float> values;  // sample values, a ring of numValues slots
  std::vector<double> times;  // time of each sample in seconds
  int numValues;
  int index;                  // next slot to write = slot of the oldest sample
  float maxValue;             // largest value held in the ring
  float graphTop;             // value at the top edge of the graph
  int imageRows;              // wanted image rows, one per sample
  int imageWidth;             // wanted image width in texels (value axis)
  float visibleFraction;      // share of the image rows shown at once
  int rowCursor;              // next image row to write
  SoChildList children;
  SoPerfGraph * owner;
  SoOrthographicCamera * graphCamera;
  SoCoordinate3 * quadCoords;
  SoIndexedTriangleStripSet * quadShape;
  SoTexture2 * graphTexture;
  SoTextureCoordinate2 * quadTexCoords;
  SoTranslation * topLabelOffset;
  SoTranslation * bottomLabelOffset;
  SoText2 * topLabel;
  SoText2 * bottomLabel;
  double lastAverageTime;     // when the average label was last refreshed
  SbViewportRegion cachedViewport;
  // Where the layout puts the two labels, in the camera's space, before
  // keepLabelsInside moves them.
  SbVec3f topLabelAt;
  SbVec3f bottomLabelAt;
  SoNodeSensor fieldSensor;
  unsigned int originValid : 1;
  unsigned int positionValid : 1;
  unsigned int sizeValid : 1;
  unsigned int resizePending : 1;

private:
  static SoPerfGraphPrivate * nodePrivate(SoPerfGraph * node);
};

#endif
