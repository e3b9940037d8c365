// What the processor offers beyond what the build assumes (SSE2 on
// x86-64), asked once for every vectorised path of the program.
#pragma once

namespace rtl {

struct TCpuFeatures {
  bool Ssse3 = false;
  bool Avx2 = false;
  bool Avx512bw = false;  // with AVX-512F
};

const TCpuFeatures& CpuFeatures();

}  // namespace rtl
