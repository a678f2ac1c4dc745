// Stepping B, E and Ratio and sharing them through their labels.
#include "SharedParameters.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include <Inventor/lists/SbIntList.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoText2.h>

#include "Overlay.h"
#include "Parameters.h"
#include "SoNetwork.h"

bool sharedParametersWritable = true;
void (*sharedParameterStepRefused)() = nullptr;

namespace {

// Programming errors end the program in every build type.
void check(bool condition, const char *message) {
  if (!condition) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    std::abort();
  }
}

// Shows the new value in the label at once and has the group write the same
// text into this label on every computer.
void publishLabel(SoText2 *label, const char *prefix, float value) {
  const SbString text((prefix + floatToString(value)).c_str());
  label->string.setValue(text);

  SbTransaction *transaction = new SbTransaction();
  const int nodeIndex = overlayRoot ? overlayRoot->findChild(label) : -1;
  check(nodeIndex >= 0, "Wrong child index.");
  SbIntList path;
  path.append(nodeIndex);
  transactionNotifyRead(label->string, -2, transaction, overlayRoot, path, 1);
  transactionWrite(label->string, 0, 1, &text, transaction, overlayRoot, path);
  transaction->schedule();
}

void stepUp(float &value, float limit, float step) {
  if (value < limit) value += step;
}

void stepDown(float &value, float limit, float step) {
  if (value > limit) value -= step;
}

bool isParameterControl(const SbString &text) {
  return text == "E++" || text == "E--" || text == "B++" || text == "B--" ||
         text == "Ratio++" || text == "Ratio--";
}

// Runs the parameter control whose text is given. Returns whether one
// matched.
bool stepParameter(const SbString &text) {
  if (!sharedParametersWritable && isParameterControl(text)) {
    static bool told = false;
    if (!told)
      std::printf("This computer only watches an open group whose computers do "
                  "not let observers step B, E and Ratio (they would need "
                  "--observers-may-write).\n");
    told = true;
    if (sharedParameterStepRefused) sharedParameterStepRefused();
    return true;
  }
  if (text == "E++") {
    stepUp(electricField, ELECTRIC_FIELD_STEPS.limit,
           ELECTRIC_FIELD_STEPS.step);
    publishLabel(electricFieldLabel, electricFieldPrefix, electricField);
  } else if (text == "E--") {
    stepDown(electricField, -ELECTRIC_FIELD_STEPS.limit,
             ELECTRIC_FIELD_STEPS.step);
    publishLabel(electricFieldLabel, electricFieldPrefix, electricField);
  } else if (text == "B++") {
    stepUp(magneticField, MAGNETIC_FIELD_STEPS.limit,
           MAGNETIC_FIELD_STEPS.step);
    publishLabel(magneticFieldLabel, magneticFieldPrefix, magneticField);
  } else if (text == "B--") {
    stepDown(magneticField, -MAGNETIC_FIELD_STEPS.limit,
             MAGNETIC_FIELD_STEPS.step);
    publishLabel(magneticFieldLabel, magneticFieldPrefix, magneticField);
  } else if (text == "Ratio++") {
    // Ratio never shows 0: the gap field would stop alternating.
    if (ratio < RATIO_STEPS.limit) {
      ratio += RATIO_STEPS.step;
      if (ratio == 0.0f) ratio += RATIO_STEPS.step;
    }
    publishLabel(ratioLabel, ratioPrefix, ratio);
  } else if (text == "Ratio--") {
    if (ratio > -RATIO_STEPS.limit) {
      ratio -= RATIO_STEPS.step;
      if (ratio == 0.0f) ratio -= RATIO_STEPS.step;
    }
    publishLabel(ratioLabel, ratioPrefix, ratio);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool stepSharedParameter(const char *control) {
  return control && stepParameter(SbString(control));
}

std::vector<std::string> reachableParameterTexts() {
  std::vector<std::string> texts;
  struct Parameter {
    const char *prefix;
    float start;
    ParameterSteps steps;
    bool skipsZero;
  };
  const Parameter parameters[] = {
      {ratioPrefix, 1.0f, RATIO_STEPS, true},
      {magneticFieldPrefix, 5.0f, MAGNETIC_FIELD_STEPS, false},
      {electricFieldPrefix, 1.5f, ELECTRIC_FIELD_STEPS, false},
  };
  for (const Parameter &p : parameters) {
    // Every value the steps reach from the start, each read back from its
    // label as the tick does before the next step.
    std::set<float> seen{p.start};
    std::vector<float> open{p.start};
    while (!open.empty()) {
      const float value = open.back();
      open.pop_back();
      texts.push_back(p.prefix + floatToString(value));
      for (int up = 0; up < 2; ++up) {
        float next = value;
        if (up ? next < p.steps.limit : next > -p.steps.limit) {
          next += up ? p.steps.step : -p.steps.step;
          if (p.skipsZero && next == 0.0f) next += up ? p.steps.step : -p.steps.step;
        }
        next = float(std::strtod(floatToString(next).c_str(), nullptr));
        if (seen.insert(next).second) open.push_back(next);
      }
    }
  }
  return texts;
}
