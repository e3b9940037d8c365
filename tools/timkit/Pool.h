// The worker pool of timkit's batches.
#pragma once

#include <cstddef>
#include <functional>

namespace timkit {

// Runs `work(i)` for i in [0, count) on `jobs` threads (0: every core).
void ForEachParallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work);

}  // namespace timkit
