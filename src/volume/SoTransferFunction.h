// How voxel values become colours and opacities.
//
// A voxel value v is first limited by reMap(): values outside [low, high]
// are fully transparent. Values of blocks with more than 8 significant bits
// are scaled down to 8 bits; the index into the 256-entry colour map is then
// (v << shift) + offset (a negative shift shifts right), clamped to 0..255.
//
// The colour map is one of the predefined ones, or, only when
// predefColorMap is NONE, the table in colorMap: 256 entries of 1 (ALPHA),
// 2 (LUM_ALPHA) or 4 (RGBA) floats in [0, 1]. A colorMap that is not such a
// table is refused with a warning and GREY is used instead.
#ifndef VELOTRIX_SOTRANSFERFUNCTION_H
#define VELOTRIX_SOTRANSFERFUNCTION_H

#include "SoVolumeRendering.h"

#include <Inventor/SbVec4f.h>
#include <Inventor/fields/SoMFFloat.h>
#include <Inventor/fields/SoSFEnum.h>
#include <Inventor/fields/SoSFInt32.h>

class SoTransferFunction : public SoVolumeRendering {
  typedef SoVolumeRendering inherited;
  SO_NODE_HEADER(SoTransferFunction);

public:
  static void initClass();
  SoTransferFunction();

  enum PredefColorMap {
    NONE = 0,
    GREY,        // white, alpha rising from 0 to 1
    GRAY = GREY,
    TEMPERATURE, // opaque blue - cyan - green - yellow - red
    PHYSICS,     // opaque black - violet - blue - cyan - green - yellow - red
    STANDARD,    // opaque blue - green - red
    GLOW,        // opaque black - red - yellow - white
    BLUE_RED,    // opaque blue to red
    SEISMIC      // blue - clear white - red, transparent in the middle
  };

  enum ColorMapType {
    ALPHA,     // one float per entry: opacity of a white colour
    LUM_ALPHA, // two floats per entry: luminance, opacity
    RGBA       // four floats per entry
  };

  static constexpr int COLOR_MAP_SIZE = 256;

  SoSFEnum predefColorMap; // map in force unless NONE; default GREY
  SoSFEnum colorMapType;   // layout of colorMap; default RGBA
  SoMFFloat colorMap;      // own map, used only under NONE; default [0]
  SoSFInt32 shift;         // left shift of the voxel value; default 0
  SoSFInt32 offset;        // added after the shift; default 0

  // Makes voxel values outside [low, high] transparent; the initial range
  // is [0, 65535].
  void reMap(int low, int high);
  void getReMap(int &low, int &high) const;

  // The colour map in force: 256 RGBA colours, not premultiplied.
  void getColorTable(SbVec4f table[COLOR_MAP_SIZE]) const;
  // True when colorMap is in force, false when a predefined map is.
  SbBool usesColorMap() const;

  // One entry of a predefined map (GREY for NONE); index in 0..255.
  static SbVec4f getPredefinedColor(PredefColorMap map, int index);

  void doAction(SoAction *action) override;
  void GLRender(SoGLRenderAction *action) override;
  void callback(SoCallbackAction *action) override;
  void pick(SoPickAction *action) override;

protected:
  ~SoTransferFunction() override;

private:
  struct Private;
  Private *d;
};

#endif
