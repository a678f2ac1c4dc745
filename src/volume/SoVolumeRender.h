// Draws the SoVolumeData in force, coloured by the SoTransferFunction in
// force (GREY when there is none), as a stack of textured slices through a
// 3D texture, blended back to front.
//
// The node always renders as transparent geometry: on the normal pass it
// only registers itself, and it draws on the render action's delayed pass,
// after opaque and transparent shapes, testing but not writing depth. So
// opaque geometry in front hides the volume and geometry behind shows
// through it, whatever the order in the scene graph.
//
// By default the slices are perpendicular to the axis of the block closest
// to the viewing direction and one slice passes through each layer of voxel
// centres; the stack switches axis as the view turns, so the block reads
// correctly from every side. With viewAlignedSlices the slices are instead
// perpendicular to the viewing direction. Voxel opacities are scaled to
// the slice spacing, so numSlices changes the sampling, not the density.
// Slices are cut to the part of the block with visible voxels.
//
// The texture is kept per GL context and uploaded again only when the
// volume data or the transfer function has changed since the last upload.
// The node's bounding box is the volume's box, so viewAll() frames it.
#ifndef VELOTRIX_SOVOLUMERENDER_H
#define VELOTRIX_SOVOLUMERENDER_H

#include <Inventor/fields/SoSFBool.h>
#include <Inventor/fields/SoSFEnum.h>
#include <Inventor/fields/SoSFInt32.h>
#include <Inventor/nodes/SoShape.h>
#include <Inventor/nodes/SoSubNode.h>

class SoVolumeRender : public SoShape {
  typedef SoShape inherited;
  SO_NODE_HEADER(SoVolumeRender);

public:
  static void initClass();
  SoVolumeRender();

  enum Composition {
    ALPHA_BLENDING, // "over", back to front
    MAX_INTENSITY,  // brightest sample along each ray
    SUM_INTENSITY   // sum of the samples along each ray
  };
  enum Interpolation {
    NEAREST,
    LINEAR
  };
  enum NumSlicesControl {
    ALL,       // one slice per voxel layer along the slicing direction
    MANUAL,    // numSlices slices
    AUTOMATIC  // 2 x numSlices x the complexity value in force
  };

  SoSFEnum composition;       // blending of the slices; default ALPHA_BLENDING
  SoSFEnum interpolation;     // texture filtering; default LINEAR
  SoSFEnum numSlicesControl;  // how many slices; default ALL
  SoSFInt32 numSlices;        // for MANUAL and AUTOMATIC; 0 or less means ALL
  SoSFBool viewAlignedSlices; // slices facing the viewer; default FALSE

  void GLRender(SoGLRenderAction *action) override;

protected:
  ~SoVolumeRender() override;

  void computeBBox(SoAction *action, SbBox3f &box, SbVec3f &center) override;
  // The volume is not made of surfaces: it yields no primitives.
  void generatePrimitives(SoAction *action) override;

private:
  struct Private;
  Private *d;
};

#endif
