// Offscreen OpenGL rendering of a Coin scene for tests.
//
// Coin's own offscreen renderer needs GLX pbuffers of a kind that Xvfb with
// Mesa does not offer, so tests render through Qt instead: a hidden OpenGL
// context on an offscreen surface, drawing into a framebuffer object of the
// requested size. After render() the pixels are read back and can be
// inspected in OpenGL's convention, (0, 0) being the bottom-left pixel.
//
// A QGuiApplication is created on first use when none exists yet; it needs
// an X display (DISPLAY). Without one isValid() is false and errorString()
// says why, so a test can fail with a clear message instead of aborting.
#ifndef VELOTRIX_TEST_GLRENDERTARGET_H
#define VELOTRIX_TEST_GLRENDERTARGET_H

#include <Inventor/SbColor.h>
#include <Inventor/SbLinear.h>
#include <Inventor/SbViewportRegion.h>

#include <memory>
#include <string>
#include <vector>

class SoGLRenderAction;
class SoNode;

class GLRenderTarget {
public:
  // A target of width x height pixels (both at least 1).
  GLRenderTarget(int width, int height);
  ~GLRenderTarget();

  GLRenderTarget(const GLRenderTarget &) = delete;
  GLRenderTarget &operator=(const GLRenderTarget &) = delete;

  // True when the context and the framebuffer object could be made.
  bool isValid() const;
  // Why the target is invalid or why the last render() failed.
  const std::string &errorString() const;

  int width() const;
  int height() const;
  SbViewportRegion getViewportRegion() const;

  // Colour that render() clears to before drawing; black by default.
  void setBackgroundColor(const SbColor &color);

  // The render action used by render(), for example to change the
  // transparency type. It keeps one Coin cache context for this target.
  SoGLRenderAction *getRenderAction();

  // Clears colour and depth, renders root with the render action and reads
  // the pixels back. Returns false (see errorString()) when the target is
  // invalid, root is null or OpenGL reported an error.
  bool render(SoNode *root);

  // The pixels of the last render() as RGBA bytes, bottom row first.
  const std::vector<unsigned char> &rgba() const;
  // One pixel of the last render(), each channel in [0, 1]; black outside
  // the target.
  SbColor pixel(int x, int y) const;
  // Mean of Rec. 601 luminance over the pixels of the last render() inside
  // the rectangle [x0, x1) x [y0, y1) (clipped to the target).
  float meanLuminance(int x0, int y0, int x1, int y1) const;
  // Writes the last render() as an image file (format from the suffix,
  // e.g. ".png"), for looking at a failing case. Returns false on failure.
  bool saveImage(const std::string &path) const;

  // Luminance of a colour, the same weights as meanLuminance().
  static float luminance(const SbColor &color);

private:
  struct Private;
  std::unique_ptr<Private> d;
};

#endif
