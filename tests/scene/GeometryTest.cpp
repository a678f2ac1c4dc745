// Tests of the accelerator geometry builders.
#include <gtest/gtest.h>
