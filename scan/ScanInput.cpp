#include "scan/ScanInput.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "disc/Chd.h"
#include "disc/Sectors.h"
#include "rtl/Cpu.h"
#include "rtl/Parallel.h"
#include "scan/SplitScan.h"

namespace scan {

namespace {

// Streams in a row, or a part of a long one, scanned on a thread of its
// own; its hits wait here until those before it have been handed on.
struct TJob {
  std::size_t FirstStream = 0, Streams = 1;  // of the input's, in a row
  std::uint64_t Part = 0;                    // of a cut stream
  bool Cut = false;                          // one of several parts of one stream
  std::uint64_t Blocks = UINT64_MAX;         // the part's blocks; UINT64_MAX: to the stream's end
  std::unique_ptr<disc::TByteSource> Own;    // a later part's source
  std::uint64_t Base = 0;                    // where the source's offset 0 lies in the stream
  std::shared_ptr<TSharedBlock> First, Next;
  std::vector<std::pair<std::size_t, THit>> Hits;  // the stream's index, and the hit
  std::uint64_t BlocksRead = 0;
  std::exception_ptr Error;
  bool Started = false, Done = false;
};

// Small streams go together into one job, up to about a part's bytes, or
// this many of them: a disc of 200,000 tiny files is not 200,000 jobs.
constexpr std::size_t MaxStreamsAJob = 4096;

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


// The jobs: small streams together, a long one in parts of `partBlocks`
// blocks, each later part with a source of its own and its first block
// shared with the part before.
std::deque<TJob> PlanJobs(const disc::TInput& input, std::uint64_t partBlocks) {
  const std::uint64_t groupSectors = partBlocks * (ScanBlockSize / disc::RawSectorSize);
  std::deque<TJob> jobs;
  std::uint64_t groupWeight = 0;
  bool grouping = false;
  for (std::size_t s = 0; s < input.Streams.size(); ++s) {
    const disc::TByteSource& source = *input.Streams[s].Source;
    const std::uint64_t parts = source.BlockCount(ScanBlockSize) / partBlocks;
    std::vector<std::unique_ptr<disc::TByteSource>> later;
    std::vector<std::uint64_t> bases;
    for (std::uint64_t p = 1; p < parts; ++p) {
      std::uint64_t base = 0;
      std::unique_ptr<disc::TByteSource> own = source.From(p * partBlocks, ScanBlockSize, base);
      if (!own) break;
      later.push_back(std::move(own));
      bases.push_back(base);
    }
    if (parts > 1 && later.size() + 1 == parts) {
      grouping = false;
      for (std::uint64_t p = 0; p < parts; ++p) {
        TJob& job = jobs.emplace_back();
        job.FirstStream = s;
        job.Part = p;
        job.Cut = true;
        job.Blocks = p + 1 < parts ? partBlocks : UINT64_MAX;
        if (p > 0) {
          job.Own = std::move(later[p - 1]);
          job.Base = bases[p - 1];
          job.First = std::make_shared<TSharedBlock>(*job.Own);
          jobs[jobs.size() - 2].Next = job.First;
        }
      }
      continue;
    }
    // Weighed in sectors' worth of bytes; one whose length is not known
    // (a pipe) goes alone.
    const std::uint64_t sectors = source.BlockCount(disc::RawSectorSize);
    if (!grouping || sectors == 0 || groupWeight + sectors > groupSectors || jobs.back().Streams >= MaxStreamsAJob) {
      TJob& job = jobs.emplace_back();
      job.FirstStream = s;
      job.Streams = 0;
      groupWeight = 0;
    }
    ++jobs.back().Streams;
    groupWeight += std::max<std::uint64_t>(sectors, 1);
    grouping = sectors > 0;
  }
  return jobs;
}

// Runs jobs in their order on threads of its own, at most a window of them
// ahead of the last one handed on, which bounds what waits in memory when
// handing on is slow (extract writing files). A later part of a stream
// waits until the one before has read its first block as expected: an
// interleaved disc file shows its irregular sectors at once.
class TJobPool {
public:
  using TRun = std::function<void(TJob& job, const std::function<void()>& started)>;

  TJobPool(std::deque<TJob>& jobs, unsigned threads, TRun run)
      : Jobs(jobs), Window(std::size_t{4} * threads), Run(std::move(run)) {
    for (unsigned t = 0; t < threads; ++t) Pool.emplace_back([this] { Work(); });
  }

  ~TJobPool() { rtl::StopAndJoin(Lock, Stop, Changed, Pool); }

  // Until job `i` has run.
  void WaitFor(std::size_t i) {
    std::unique_lock<std::mutex> hold(Lock);
    Changed.wait(hold, [&] { return Jobs[i].Done; });
  }

  // Jobs up to `i` are handed on: later ones may start.
  void HandedOn(std::size_t i) {
    std::lock_guard<std::mutex> hold(Lock);
    Merged = i + 1;
    Changed.notify_all();
  }

private:
  bool Startable(std::size_t i) const {
    if (i >= Jobs.size() || i >= Merged + Window) return false;
    const TJob& job = Jobs[i];
    return job.Part == 0 || Jobs[i - 1].Started || Jobs[i - 1].Done;
  }

  void Work() {
    std::unique_lock<std::mutex> hold(Lock);
    for (;;) {
      Changed.wait(hold, [&] { return Stop || Next >= Jobs.size() || Startable(Next); });
      if (Stop || Next >= Jobs.size()) return;
      TJob& job = Jobs[Next++];
      hold.unlock();
      Run(job, [&] {
        std::lock_guard<std::mutex> started(Lock);
        job.Started = true;
        Changed.notify_all();
      });
      hold.lock();
      job.Done = true;
      Changed.notify_all();
    }
  }

  std::deque<TJob>& Jobs;
  const std::size_t Window;
  const TRun Run;
  std::mutex Lock;
  std::condition_variable Changed;
  std::size_t Next = 0, Merged = 0;
  bool Stop = false;
  std::vector<std::thread> Pool;  // last: started once the rest is set
};

// Scans one job's streams, or its part of a cut stream, keeping its hits
// and the error that stopped it.
void RunJob(const disc::TInput& input, TJob& job, TStreamState& state, const std::function<void()>& started) {
  try {
    if (!job.Cut) {
      for (std::size_t s = job.FirstStream; s < job.FirstStream + job.Streams; ++s)
        ScanStream(
            *input.Streams[s].Source, [&](const THit& hit) { job.Hits.push_back({s, hit}); },
            [&] { ++job.BlocksRead; });
      return;
    }
    TPart part;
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
    part.Started = started;
    ScanPart(job.Own ? *job.Own : *input.Streams[job.FirstStream].Source, part,
             [&](const THit& hit) { job.Hits.push_back({job.FirstStream, hit}); }, [&] { ++job.BlocksRead; });
  } catch (...) {
    job.Error = std::current_exception();
  }
}

// Scans every stream of `input`, handing each hit on in the streams' order
// on the calling thread.
void ScanStreams(const disc::TInput& input, const std::function<void(const disc::TStream&, const THit&)>& hand,
                 const TBlockDone& blockDone, const TScanOptions& options) {
  std::deque<TJob> jobs = PlanJobs(input, std::max<std::uint64_t>(options.PartBlocks, 2));
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(ThreadsFor(options), jobs.size()));
  if (threads <= 1) {
    ScanInOrder(input, hand, blockDone);
    return;
  }

  std::vector<TStreamState> streams(input.Streams.size());
  TJobPool pool(jobs, threads, [&](TJob& job, const std::function<void()>& started) {
    RunJob(input, job, streams[job.FirstStream], started);
  });

  // The hits handed on in the jobs' order, as one thread would find them.
  THitFilter filter;  // across the parts of a cut stream
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    TJob& job = jobs[i];
    pool.WaitFor(i);
    const bool wanted = !job.Cut || streams[job.FirstStream].IrregularFrom.load() >= job.Part;
    if (wanted) {
      const disc::TStream& first = input.Streams[job.FirstStream];
      if (job.Own) first.Source->Adopt(*job.Own, job.Blocks, ScanBlockSize);
      if (job.Cut && job.Part == 0) filter = THitFilter();
      for (auto& [s, hit] : job.Hits) {
        hit.Offset += job.Base;
        if (!job.Cut || !filter.Hides(hit)) hand(input.Streams[s], hit);
      }
      // A job that failed hands on what it found before, as one thread would.
      if (job.Error) std::rethrow_exception(job.Error);
    }
    if (blockDone)
      for (std::uint64_t b = 0; b < job.BlocksRead; ++b) blockDone();
    std::vector<std::pair<std::size_t, THit>>().swap(job.Hits);
    job.Own.reset();
    job.First.reset();
    if (i > 0) jobs[i - 1].Next.reset();
    pool.HandedOn(i);
  }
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
  if (!input.Chd) {
    ScanStreams(input, hand, blockDone, options);
    return;
  }

  // A CHD's hunks are unpacked once, as the scan reads them, each checked
  // against its CRC-16 then and hashed in order for the data's SHA-1. The
  // hits wait until every hunk is in, so nothing read from a damaged disc
  // is ever reported, nor counted.
  std::vector<std::pair<const disc::TStream*, THit>> held;
  std::exception_ptr failed;
  {
    disc::TChdWholeRead whole(*input.Chd, ThreadsFor(options), options.ChdStoreBytes);
    try {
      ScanStreams(input, [&](const disc::TStream& stream, const THit& hit) { held.push_back({&stream, hit}); },
                  blockDone, options);
    } catch (...) {
      failed = std::current_exception();
    }
    try {
      whole.Finish();
    } catch (const rtl::EToolError& e) {
      throw rtl::EToolError(std::string("the CHD is damaged: ") + e.what());
    }
  }
  if (failed) std::rethrow_exception(failed);
  for (const auto& [stream, hit] : held) hand(*stream, hit);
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
