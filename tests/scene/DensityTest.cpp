// Tests of the density block.
#include <gtest/gtest.h>
