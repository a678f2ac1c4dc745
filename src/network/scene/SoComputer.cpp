// A computer of a distribution group.
#include "SoComputer.h"

SoComputer::SoComputer(uint64_t id, const SbInetAddr &address)
    : id(id), address(address) {}
