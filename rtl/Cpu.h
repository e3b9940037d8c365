// What the processor offers beyond what the build assumes (SSE2 on
// x86-64), asked once for every vectorised path of the program, and how
// many cores the program may run on.
#pragma once

namespace rtl {

struct TCpuFeatures {
  bool Ssse3 = false;
  bool Pclmul = false;  // carry-less multiplication
  bool Avx2 = false;
  bool Avx512bw = false;  // with AVX-512F
};

const TCpuFeatures& CpuFeatures();

// The cores this process may run on (its affinity, which `taskset` and
// container limits narrow), at least 1: what threads are counted by.
unsigned UsableCores();

}  // namespace rtl
