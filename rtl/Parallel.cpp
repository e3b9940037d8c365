#include "rtl/Parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "rtl/Cpu.h"

namespace rtl {

void ForEachParallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work) {
  if (jobs == 0) jobs = UsableCores();
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, count));
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(worker);
  if (jobs > 0) worker();
  for (std::thread& t : threads) t.join();
}

void StopAndJoin(std::mutex& lock, bool& stop, std::condition_variable& changed, std::vector<std::thread>& threads) {
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  changed.notify_all();
  for (std::thread& t : threads) t.join();
}

}  // namespace rtl
