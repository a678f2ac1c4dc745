// Tests of the simulation tick.
#include <gtest/gtest.h>
