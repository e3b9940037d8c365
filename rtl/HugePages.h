// Fresh memory asked of the kernel in huge pages where it grants them:
// in the virtual machines this runs on the first touch of each 4 kB page
// costs more than what is then done with it (bench/README.md).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtl {

// `size` bytes, zeroed, from a huge page's boundary. Only what is touched
// is ever backed by memory, so a generous size costs address space only.
// Throws std::bad_alloc.
class THugePages {
public:
  explicit THugePages(std::size_t size);
  ~THugePages();
  THugePages(const THugePages&) = delete;
  THugePages& operator=(const THugePages&) = delete;

  std::uint8_t* Data() const { return Start; }
  // Backs the first `bytes` (up to Size()) now: meant for a thread of its
  // own while other work runs, since the kernel may take milliseconds to
  // zero a fresh huge page the first time it is written.
  void Touch(std::size_t bytes) const;
  std::size_t Size() const { return Usable; }

private:
  void* Base = nullptr;
  std::size_t Mapped = 0, Usable = 0;
  std::uint8_t* Start = nullptr;
};

}  // namespace rtl
