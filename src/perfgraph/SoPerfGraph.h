// SoPerfGraph: a node that draws a small scrolling bar graph of one measured
// quantity in screen space, over the 3D scene. Each addValue() call adds one
// bar at the right edge; the graph's top edge follows the largest value held
// (rounded up to a nice number), a label in the top-left corner shows that
// top, one in the bottom-right corner the average of the last second.
//
// The node renders through its own orthographic camera inside an annotation,
// so the viewer's camera and the depth of the scene do not affect it.
// Placement and size are fractions of the window plus pixel offsets.
#ifndef VELOTRIX_SOPERFGRAPH_H
#define VELOTRIX_SOPERFGRAPH_H

#include <Inventor/fields/SoSFEnum.h>
#include <Inventor/fields/SoSFVec2f.h>
#include <Inventor/fields/SoSFVec2s.h>
#include <Inventor/nodes/SoNode.h>
#include <Inventor/nodes/SoSubNode.h>

class SoPerfGraphPrivate;

// Rounds x up (away from zero) to the next of 2, 4, 6 or 10 times a power of
// ten. 0 gives 1; infinities and NaN come back as their magnitude.
float niceCeiling(float x);

class SoPerfGraph : public SoNode {
  typedef SoNode inherited;
  SO_NODE_HEADER(SoPerfGraph);

public:
  // Registers the type; once per process, after SoDB::init().
  static void initClass();
  // Releases the class field data; once, at the end of the program.
  static void cleanupClass();

  // Registers the class unless that has happened already.
  static void init();

  // Where the graph's time stamps come from; null restores the time of day
  // in seconds. For tests and benchmarks that must not wait.
  static void setTimeSource(double (*source)());

  SoPerfGraph();

  enum VertAlignment { BOTTOM, HALF, TOP };
  enum HorAlignment { LEFT, CENTER, RIGHT };

private:
  SoPerfGraphPrivate * pimpl;
  friend class SoPerfGraphPrivate;

public:
  SoSFEnum vertAlignment;    // graph edge that position.y refers to
  SoSFEnum horAlignment;     // graph edge that position.x refers to
  SoSFVec2f size;            // width, height as fractions of the window
  SoSFVec2f position;        // anchor as fractions of the window, from the screen origin
  SoSFVec2s sizeInPixels;    // pixels added to size
  SoSFVec2s positionInPixels;  // pixels added to position
  SoSFEnum vertScreenOrigin; // where y = 0 lies in the window
  SoSFEnum horScreenOrigin;  // where x = 0 lies in the window
  SoSFVec2f dataScale;       // pixels per sample along x, pixels per value step along y

  // Adds one sample, stamped with the current time.
  void addValue(float value);

  void doAction(SoAction * action) override;
  void GLRender(SoGLRenderAction * action) override;
  void callback(SoCallbackAction * action) override;
  void getBoundingBox(SoGetBoundingBoxAction * action) override;
  void getMatrix(SoGetMatrixAction * action) override;
  void handleEvent(SoHandleEventAction * action) override;
  void pick(SoPickAction * action) override;
  void audioRender(SoAudioRenderAction * action) override;
  void getPrimitiveCount(SoGetPrimitiveCountAction * action) override;
  SoChildList * getChildren() const override;

  // Fills one image row of `width` RGBA texels for `value`: an opaque bar
  // from texel 0 for the value's share of the graph's top, the rest
  // half-transparent background. Every row of the image is drawn through
  // this, so a subclass can draw samples its own way.
  virtual void drawSample(unsigned char * row, int width, float value);

protected:
  ~SoPerfGraph() override;
};

#endif
