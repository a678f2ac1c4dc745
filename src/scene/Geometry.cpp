// Builders of the accelerator geometry.
#include "Geometry.h"
