#include "scan/ScanInput.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "rtl/Cpu.h"

namespace scan {

namespace {

// A stream, or a part of a long one, scanned on a thread of its own; its
// hits wait here until those before it have been handed on.
struct TJob {
  const disc::TStream* Stream = nullptr;
  std::size_t StreamIndex = 0;
  std::uint64_t Part = 0;               // within its stream
  bool Cut = false;                     // one of several parts
  std::uint64_t Blocks = UINT64_MAX;    // the blocks it owns; UINT64_MAX: to the stream's end
  std::unique_ptr<disc::TByteSource> Own;  // a later part's source
  std::uint64_t Base = 0;               // where the source's offset 0 lies in the stream
  std::shared_ptr<TSharedBlock> First, Next;
  std::vector<THit> Hits;
  std::uint64_t BlocksRead = 0;
  std::exception_ptr Error;
  bool Started = false, Done = false;
};

struct TStreamState {
  // The first part whose sectors turned out irregular: those after it are
  // scanned by it, not on their own.
  std::atomic<std::uint64_t> IrregularFrom{UINT64_MAX};
};

unsigned ThreadsFor(const TScanOptions& options) {
  if (options.Threads > 0) return options.Threads;
  return std::min(rtl::UsableCores(), 8u);
}

void ScanInOrder(const disc::TInput& input, const std::function<void(const disc::TStream&, const THit&)>& hit,
                 const TBlockDone& blockDone) {
  for (const disc::TStream& stream : input.Streams)
    ScanStream(*stream.Source, [&](const THit& h) { hit(stream, h); }, blockDone);
}

}  // namespace

void ScanInput(const disc::TInput& input, bool all, TScanCounts& counts,
               const std::function<void(const TFoundHit&)>& found, const TBlockDone& blockDone,
               const TScanOptions& options) {
  const auto hand = [&](const disc::TStream& stream, const THit& hit) {
    if (hit.Confidence == TConfidence::Low && !all) {
      ++counts.HiddenLow;
      return;
    }
    ++counts.Hits;
    found({&stream, hit, stream.HitName(hit.Offset)});
  };

  // The jobs: each stream whole, a long one in parts of PartBlocks blocks.
  const std::uint64_t partBlocks = std::max<std::uint64_t>(options.PartBlocks, 2);
  std::deque<TJob> jobs;
  for (std::size_t s = 0; s < input.Streams.size(); ++s) {
    const disc::TStream& stream = input.Streams[s];
    const std::uint64_t blocks = stream.Source->BlockCount(ScanBlockSize);
    const std::uint64_t parts = blocks / partBlocks;
    const std::size_t firstJob = jobs.size();
    for (std::uint64_t p = 0; p < std::max<std::uint64_t>(parts, 1); ++p) {
      TJob& job = jobs.emplace_back();
      job.Stream = &stream;
      job.StreamIndex = s;
      job.Part = p;
      job.Cut = parts > 1;
      job.Blocks = p + 1 < parts ? partBlocks : UINT64_MAX;
      if (p > 0) {
        job.Own = stream.Source->From(p * partBlocks, ScanBlockSize, job.Base);
        if (!job.Own) {  // cannot be cut after all: one part
          jobs.resize(firstJob + 1);
          jobs.back().Cut = false;
          jobs.back().Blocks = UINT64_MAX;
          jobs.back().Next.reset();
          break;
        }
        job.First = std::make_shared<TSharedBlock>(*job.Own);
        jobs[jobs.size() - 2].Next = job.First;
      }
    }
  }
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(ThreadsFor(options), jobs.size()));
  if (threads <= 1) {
    ScanInOrder(input, hand, blockDone);
    return;
  }

  std::vector<TStreamState> streams(input.Streams.size());
  std::mutex lock;
  std::condition_variable changed;
  std::size_t next = 0, merged = 0;
  bool stop = false;
  // Jobs run at most this far ahead of the hits handed on, which bounds
  // what waits in memory when handing on is slow (extract writing files).
  const std::size_t window = std::size_t{4} * threads;

  const auto startable = [&](std::size_t i) {
    if (i >= jobs.size() || i >= merged + window) return false;
    // A later part waits until the one before has read its first block as
    // expected: an interleaved disc file shows its irregular sectors at once.
    const TJob& job = jobs[i];
    return job.Part == 0 || jobs[i - 1].Started || jobs[i - 1].Done;
  };
  const auto run = [&](TJob& job) {
    TStreamState& state = streams[job.StreamIndex];
    TPart part;
    if (job.Cut) {
      part.Blocks = job.Blocks;
      part.First = job.First.get();
      part.Next = job.Next.get();
      part.Cancelled = [&] { return state.IrregularFrom.load() < job.Part; };
      part.BecameIrregular = [&] {
        job.Blocks = UINT64_MAX;
        std::uint64_t seen = state.IrregularFrom.load();
        while (job.Part < seen && !state.IrregularFrom.compare_exchange_weak(seen, job.Part)) {
        }
      };
    }
    part.Started = [&] {
      std::lock_guard<std::mutex> hold(lock);
      job.Started = true;
      changed.notify_all();
    };
    try {
      ScanPart(job.Own ? *job.Own : *job.Stream->Source, part, [&](const THit& hit) { job.Hits.push_back(hit); },
               [&] { ++job.BlocksRead; });
    } catch (...) {
      job.Error = std::current_exception();
    }
  };
  const auto worker = [&] {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      changed.wait(hold, [&] { return stop || next >= jobs.size() || startable(next); });
      if (stop || next >= jobs.size()) return;
      TJob& job = jobs[next++];
      hold.unlock();
      run(job);
      hold.lock();
      job.Done = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  struct TJoin {
    std::vector<std::thread>& Pool;
    std::mutex& Lock;
    std::condition_variable& Changed;
    bool& Stop;
    ~TJoin() {
      {
        std::lock_guard<std::mutex> hold(Lock);
        Stop = true;
      }
      Changed.notify_all();
      for (std::thread& t : Pool) t.join();
    }
  } join{pool, lock, changed, stop};
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);

  THitFilter filter;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    TJob& job = jobs[i];
    {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return job.Done; });
    }
    const bool wanted = !job.Cut || streams[job.StreamIndex].IrregularFrom.load() >= job.Part;
    if (wanted) {
      // A part that failed hands on what it found before, as one thread would.
      if (job.Own) job.Stream->Source->Adopt(*job.Own, job.Part * partBlocks, job.Blocks, ScanBlockSize);
      if (job.Part == 0) filter = THitFilter();
      for (THit& hit : job.Hits) {
        hit.Offset += job.Base;
        if (!filter.Hides(hit)) hand(*job.Stream, hit);
      }
      if (job.Error) std::rethrow_exception(job.Error);
    }
    if (blockDone)
      for (std::uint64_t b = 0; b < job.BlocksRead; ++b) blockDone();
    std::vector<THit>().swap(job.Hits);
    job.Own.reset();
    job.First.reset();
    if (i > 0) jobs[i - 1].Next.reset();
    std::lock_guard<std::mutex> hold(lock);
    merged = i + 1;
    changed.notify_all();
  }
}

std::vector<std::string> HitWarnings(const THit& hit) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < static_cast<unsigned>(decode::TTimWarning::Count); ++i)
    if (hit.Layout.Has(static_cast<decode::TTimWarning>(i)))
      names.push_back(decode::TimWarningName(static_cast<decode::TTimWarning>(i)));
  for (unsigned i = 0; i < static_cast<unsigned>(TScanWarning::Count); ++i)
    if (hit.Has(static_cast<TScanWarning>(i))) names.push_back(ScanWarningName(static_cast<TScanWarning>(i)));
  return names;
}

}  // namespace scan
