// Linux: sysinfo for the machine's memory, getrlimit for the process's
// limits; glibc's malloc options for what the heap holds.
#include "Memory.h"

#include <algorithm>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

int64_t memoryLimitBytes() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  const int64_t unit = info.mem_unit ? int64_t(info.mem_unit) : 1;
  int64_t limit = (int64_t(info.totalram) + int64_t(info.totalswap)) * unit;
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit bound;
    if (getrlimit(resource, &bound) == 0 && bound.rlim_cur != RLIM_INFINITY) {
      limit = std::min(limit, int64_t(bound.rlim_cur));
    }
  }
  return limit;
}

void holdFreedHeap(int64_t holdBytes) {
  const int64_t most = int64_t(INT32_MAX);
  mallopt(M_TRIM_THRESHOLD, int(std::max<int64_t>(0, std::min(holdBytes, most))));
}
