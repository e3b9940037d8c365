// Work spread over the cores: timkit's batches of files, and the sector
// codes and checks of a write, which cost far more than starting threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rtl {

// Runs `work(i)` for i in [0, count) on `jobs` threads (0: every usable
// core). `work` must not throw.
void ForEachParallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work);

// Ends threads that wait on `changed` until `stop`: sets it under `lock`,
// wakes them all and joins them.
void StopAndJoin(std::mutex& lock, bool& stop, std::condition_variable& changed, std::vector<std::thread>& threads);

}  // namespace rtl
