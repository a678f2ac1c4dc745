// The simulation's shared parameters and the display values that the motion
// reads. Process-wide, single-threaded; see the comment on each for who
// writes it.
#pragma once

#include <cstddef>

// B, the magnetic field strength. Written by the tick (parsed from its label)
// and by overlay clicks.
extern float magneticField;
// E, the amplitude of the alternating field across the gap. As magneticField.
extern float electricField;
// Ratio, the factor on the gap field's angular frequency. As magneticField.
extern float ratio;

// How the overlay steps a shared parameter: by step, while the value lies
// inside [-limit, limit]. A step taken just inside a limit ends less than one
// step beyond it, so every value a click can make lies within
// limit + step.
struct ParameterSteps {
  float limit;
  float step;
};
constexpr ParameterSteps MAGNETIC_FIELD_STEPS{10.0f, 0.5f};
constexpr ParameterSteps ELECTRIC_FIELD_STEPS{5.0f, 0.5f};
constexpr ParameterSteps RATIO_STEPS{10.0f, 0.1f};

// Whether value is one the overlay can give the parameter: a finite number
// within one step beyond its limits.
bool isParameterValue(float value, ParameterSteps steps);

// A parameter's label is its prefix ("B=") and one number, as the overlay
// writes it, in at most this many bytes.
constexpr size_t MAX_PARAMETER_LABEL_BYTES = 32;
// The number after the prefix of a label, read as the C locale writes it;
// NaN when the rest of the label is not exactly one number.
float parseParameterLabel(const char *text, size_t length, size_t prefixLength);
// Whether text is a label the overlay can write for the parameter: the
// prefix, and a number that isParameterValue. Touches nothing but its
// arguments (the group's network thread checks other computers' labels
// with it).
bool isParameterLabel(const char *text, size_t length, const char *prefix,
                      ParameterSteps steps);

// Simulated seconds per wall-clock second. Written once at start-up.
extern float speed;
// whichChild of every trajectory switch: -1 hidden, 0 shown. Toggled by the
// overlay.
extern int trajectoryChild;
// This computer's particles in flight. Counted by the launcher and the reset.
extern int localParticles;
