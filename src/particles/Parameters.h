// The simulation's shared parameters and the display values that the motion
// reads. Process-wide, single-threaded; see the comment on each for who
// writes it.
#pragma once

// B, the magnetic field strength. Written by the tick (parsed from its label)
// and by overlay clicks.
extern float magneticField;
// E, the amplitude of the alternating field across the gap. As magneticField.
extern float electricField;
// Ratio, the factor on the gap field's angular frequency. As magneticField.
extern float ratio;
// Simulated seconds per wall-clock second. Written once at start-up.
extern float speed;
// whichChild of every trajectory switch: -1 hidden, 0 shown. Toggled by the
// overlay.
extern int trajectoryChild;
// This computer's particles in flight. Counted by the launcher and the reset.
extern int localParticles;
