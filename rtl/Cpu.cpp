#include "rtl/Cpu.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace rtl {

const TCpuFeatures& CpuFeatures() {
  static const TCpuFeatures features = [] {
    TCpuFeatures f;
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    __builtin_cpu_init();
    f.Ssse3 = __builtin_cpu_supports("ssse3");
    f.Pclmul = __builtin_cpu_supports("pclmul");
    f.Avx2 = __builtin_cpu_supports("avx2");
    f.Avx512bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
    return f;
  }();
  return features;
}

unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace rtl
