// How much memory this process can have.
#pragma once

#include <cstdint>

// Physical memory plus swap, or less where a limit on the process's
// address space or data segment is lower. 0 when it cannot be told.
int64_t memoryLimitBytes();
