// The node under which every ball's sub-graph hangs (ballRoot). A separator
// that draws its balls faster than generic traversal, and that can hide
// ranges of its children (the balls of a computer that left the group)
// without removing them, so the child index of every ball, and with it the
// path [index, 0, 0] to its position, stays valid.
//
// Rendering: a child shaped as Ball builds it (a group holding a body
// separator of translation, material and sphere, and the trajectory switch)
// is drawn without traversing its nodes one by one. Its material is applied
// when it differs from the previous ball's; the triangles of its sphere for
// the sphere's size on screen, taken once from the sphere node itself (so
// the tessellation is the one the node would draw there) and kept as
// corners and indices, are moved to the ball's position and gathered, and
// each run of balls of one material is drawn by one call. The far faces of
// a ball wholly beyond the near plane are culled (they lie behind its near
// ones; those turned away beyond doubt are left out before GL sees them);
// a ball at the camera is drawn whole. Trajectories that are shown are
// traversed after the spheres. Children of any other shape, and balls whose
// material sets more than the diffuse colour or that are drawn in another
// style than filled, are traversed as a separator would. Every other action
// sees a plain separator, minus the hidden children.
//
// What a child is (a ball or not, its nodes, its material's colour, its
// sphere's radius, whether its trajectory shows) is learnt once and kept
// while the child's node id stays: a change below a ball notifies the ball
// and gives it a new id. Only the position is read every frame, since it is
// written without notification (src/network/scene/QuietWrites.h, which
// keeps every other field of a ball notifying). The screen size is computed from one projection
// a frame (BallScreenSize), falling back to Coin's call where rounding
// could tell otherwise. The balls' nodes and their structure are as Ball
// builds them; nothing below the body is changed. With a minimum size, the
// balls get a dot each after the spheres and trajectories (setMinimumPixelSize).
#pragma once

#include <cstdint>
#include <vector>

#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoSubNode.h>

class SoBallRootP;

class SoBallRoot : public SoSeparator {
  SO_NODE_HEADER(SoBallRoot);

public:
  // Registers the class; may be called more than once.
  static void initClass();
  SoBallRoot();

  // Hides (or shows again) count children from first on: they stay
  // children, keep their indices and fields, and are neither drawn, picked,
  // nor counted in bounding boxes. Notifies when anything changed.
  void setHidden(int first, int count, SbBool hidden);
  SbBool isHidden(int index) const;

  // Draws every shown ball also as a round dot at least pixels across, in
  // its material's colour, unlit, with a thin dark rim, so that a ball stays visible however
  // far the camera is; 0 (the default) draws no dots. Local to this
  // computer: nothing of it is written to the ball's nodes. Redraws when it
  // changes.
  void setMinimumPixelSize(float pixels);
  float getMinimumPixelSize() const;

  void GLRenderBelowPath(SoGLRenderAction *action) override;
  void getBoundingBox(SoGetBoundingBoxAction *action) override;
  void rayPick(SoRayPickAction *action) override;
  void callback(SoCallbackAction *action) override;
  void getPrimitiveCount(SoGetPrimitiveCountAction *action) override;

protected:
  ~SoBallRoot() override;

private:
  bool anyHidden() const;
  // Traverses the children that are not hidden, as a separator does.
  void traverseShown(SoAction *action);

  std::vector<uint8_t> hidden;
  float minimumPixelSize = 0.0f;
  SoBallRootP *pimpl;
};
