// A parameter's label is what every computer checks before drawing it and
// what the tick reads the parameter from: only labels the overlay could
// have written pass, so the label shown and the physics never disagree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "Parameters.h"

namespace {

TEST(Parameters, OnlyLabelsTheOverlayCouldWritePass) {
  const struct {
    std::string text;
    const char *prefix;
    ParameterSteps steps;
    bool passes;
  } cases[] = {
      {"B=5", "B=", MAGNETIC_FIELD_STEPS, true},
      {"B=-10.5", "B=", MAGNETIC_FIELD_STEPS, true},  // one step past the limit
      {"E=1.5", "E=", ELECTRIC_FIELD_STEPS, true},
      {"Ratio=1.1", "Ratio=", RATIO_STEPS, true},
      {"Ratio=1.49012e-08", "Ratio=", RATIO_STEPS, true},  // as floatToString writes it
      {"Ratio=abc", "Ratio=", RATIO_STEPS, false},
      {"Ratio=", "Ratio=", RATIO_STEPS, false},
      {"Ratio=1.1abc", "Ratio=", RATIO_STEPS, false},
      {"Ratio=1.1 ", "Ratio=", RATIO_STEPS, false},
      {"B=" + std::string(2000, 'W'), "B=", MAGNETIC_FIELD_STEPS, false},
      {"B=" + std::string(40, '0') + "5", "B=", MAGNETIC_FIELD_STEPS, false},  // too long
      {"B=11", "B=", MAGNETIC_FIELD_STEPS, false},
      {"B=nan", "B=", MAGNETIC_FIELD_STEPS, false},
      {"B=inf", "B=", MAGNETIC_FIELD_STEPS, false},
      {"E=5", "B=", MAGNETIC_FIELD_STEPS, false},  // another parameter's label
      {"b=5", "B=", MAGNETIC_FIELD_STEPS, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(isParameterLabel(c.text.data(), c.text.size(), c.prefix, c.steps), c.passes);
  }
}

TEST(Parameters, ALabelReadsAsTheNumberItShows) {
  const char *label = "Ratio=0.7";
  EXPECT_EQ(parseParameterLabel(label, std::strlen(label), 6), 0.7f);
  EXPECT_TRUE(std::isnan(parseParameterLabel("B=", 2, 2)));
}

}  // namespace
