#include "rtl/HugePages.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace rtl {

namespace {
constexpr std::size_t HugePage = std::size_t{2} << 20;
}

// Whole huge pages, and one more to reach a boundary of one.
THugePages::THugePages(std::size_t size) {
  Usable = (size + HugePage - 1) / HugePage * HugePage;
  Mapped = Usable + HugePage;
  Base = mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Base == MAP_FAILED) throw std::bad_alloc();
  const auto start = (reinterpret_cast<std::uintptr_t>(Base) + HugePage - 1) & ~(HugePage - 1);
  Start = reinterpret_cast<std::uint8_t*>(start);
  madvise(Start, Usable, MADV_HUGEPAGE);  // advice only: without it the pages come one by one
}

void THugePages::Touch(std::size_t bytes) const {
  // A write, as a read would map the shared zero page; one a 4 kB page,
  // for where huge pages are not granted. The memory is still zero.
  constexpr std::size_t Page = 4096;
  volatile std::uint8_t* const at = Start;
  for (std::size_t offset = 0; offset < std::min(bytes, Usable); offset += Page) at[offset] = 0;
}

THugePages::~THugePages() { munmap(Base, Mapped); }

}  // namespace rtl
