// Linux: sysinfo for the machine's memory, getrlimit for the process's
// limits.
#include "Memory.h"

#include <algorithm>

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
