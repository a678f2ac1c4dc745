// The classroom look's colours.
#include "Palette.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <Inventor/SoPath.h>
#include <Inventor/actions/SoSearchAction.h>
#include <Inventor/nodes/SoMaterial.h>

namespace {

// Light forms of blockColour's hues. Each has a relative luminance of at
// least 0.33, so it keeps the least contrast against any machine colour up
// to a luminance of 0.077 (a dark grey drawn at about 75 of 255).
const float PARTICLE_COLOURS[CLASSROOM_COLOURS][3] = {
    {0.45f, 0.70f, 1.00f},  // light blue
    {1.00f, 0.50f, 0.50f},  // light red
    {1.00f, 0.92f, 0.30f},  // yellow
    {0.35f, 1.00f, 0.95f},  // light cyan
    {0.92f, 0.92f, 0.92f},  // near white
};

// A machine colour in the classroom look: its hue at full strength, scaled
// down to a dark shade above a dark grey.
constexpr float MACHINE_HUE = 0.16f;
constexpr float MACHINE_GREY = 0.03f;
// The ambient colour is the diffuse one scaled: the scene's ambient light
// is strong (1), and a material's default ambient of 0.2 alone would draw
// every part at about 50 of 255.
constexpr float MACHINE_AMBIENT = 0.25f;

// A translucent part (the dees) lets more through in the classroom look: a
// particle seen through a wall keeps most of its colour.
constexpr float MACHINE_LEAST_TRANSPARENCY = 0.8f;

struct Remembered {
  SbColor ambient, diffuse, specular;
  float transparency;
};
// The built colours of each material the look changed.
std::map<SoMaterial *, Remembered> remembered;

float linear(float channel) {
  return channel <= 0.04045f ? channel / 12.92f
                             : std::pow((channel + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

SbColor classroomParticleColour(int block) {
  const float *rgb = PARTICLE_COLOURS[std::clamp(block, 0, CLASSROOM_COLOURS - 1)];
  return SbColor(rgb[0], rgb[1], rgb[2]);
}

SbColor classroomMachineColour(const SbColor &built) {
  const float largest = std::max({built[0], built[1], built[2]});
  SbColor out;
  for (int i = 0; i < 3; ++i) {
    const float full = largest > 0.0f ? built[i] / largest : 0.0f;
    out[i] = MACHINE_GREY + MACHINE_HUE * full;
  }
  return out;
}

float relativeLuminance(const SbColor &srgb) {
  return 0.2126f * linear(srgb[0]) + 0.7152f * linear(srgb[1]) +
         0.0722f * linear(srgb[2]);
}

float contrastRatio(const SbColor &a, const SbColor &b) {
  const float la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

void setMachineClassroomColours(SoNode *machine, bool on) {
  if (!machine) return;
  SoSearchAction search;
  search.setType(SoMaterial::getClassTypeId());
  search.setInterest(SoSearchAction::ALL);
  search.setSearchingAll(TRUE);
  search.apply(machine);
  const SoPathList &paths = search.getPaths();
  for (int i = 0; i < paths.getLength(); ++i) {
    SoMaterial *material = static_cast<SoMaterial *>(paths[i]->getTail());
    const auto found = remembered.find(material);
    if (on) {
      if (found != remembered.end()) continue;
      const Remembered built{material->ambientColor[0], material->diffuseColor[0],
                             material->specularColor[0], material->transparency[0]};
      remembered.emplace(material, built);
      const SbColor dark = classroomMachineColour(built.diffuse);
      material->diffuseColor.setValue(dark);
      material->ambientColor.setValue(dark * MACHINE_AMBIENT);
      material->specularColor.setValue(0.0f, 0.0f, 0.0f);
      if (built.transparency > 0.0f && built.transparency < MACHINE_LEAST_TRANSPARENCY)
        material->transparency.setValue(MACHINE_LEAST_TRANSPARENCY);
    } else if (found != remembered.end()) {
      material->ambientColor.setValue(found->second.ambient);
      material->diffuseColor.setValue(found->second.diffuse);
      material->specularColor.setValue(found->second.specular);
      if (material->transparency[0] != found->second.transparency)
        material->transparency.setValue(found->second.transparency);
      remembered.erase(found);
    }
  }
}
