// Density block computation.
#include "Density.h"
