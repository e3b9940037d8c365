// What timkit says on the console: exit codes, error lines and progress.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace disc {
struct TInput;
class EPatchFailed;
}

namespace timkit {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;  // some file failed
constexpr int ExitUsage = 2;   // the command line was wrong

// `timkit: FILE: reason` on standard error, one whole line at a time even
// from several threads.
void ReportError(const std::string& file, const std::string& reason);

// `timkit: message` and the hint to the command's help; returns ExitUsage.
int UsageError(const std::string& command, const std::string& message);

// A write into an image that failed: the reason and what the file is left
// as, unchanged or to be put back with `timkit replace --undo UNDO`.
void ReportWriteFailure(const std::string& file, const disc::EPatchFailed& failure);
// The line that tells where the old bytes went and how to put them back.
void PrintUndoHint(const std::string& undoPath);

// The one edge where a command's errors are reported. Each file's work runs
// through Run(): a tool error it throws, or running out of memory, is
// reported as `timkit: FILE: reason` (FILE the error's own path, else
// `file`), and the command goes on with its next file. Status() is the exit
// status the failures give; `reason`, when given, receives the reason of a
// failure for a --json listing. Safe from several threads at once.
class TFailures {
public:
  bool Run(const std::string& file, const std::function<void()>& work, std::string* reason = nullptr);
  std::size_t Count() const { return Failed.load(); }
  int Status() const { return Count() > 0 ? ExitFailed : ExitOk; }

private:
  std::atomic<std::size_t> Failed{0};
};

// A whole command, through the same edge: what it returns, or ExitFailed
// when a tool error leaves it.
int RunCommand(const std::string& file, const std::function<int()>& run);

// "n/total name" on standard error, redrawn in place, only when standard
// error is a terminal: a batch of files.
class TBatchProgress {
public:
  explicit TBatchProgress(std::size_t total);
  ~TBatchProgress();  // clears the line
  void Step(const std::string& name);

private:
  std::mutex Lock;
  std::size_t Total, Done = 0;
  bool Shown;
};

// "scanning FILE: N %" on standard error, for an input over 64 MB and only
// when standard error is a terminal; Update() after each block read.
class TScanProgress {
public:
  explicit TScanProgress(const disc::TInput& input);
  ~TScanProgress();  // clears the line
  void Update();

private:
  const disc::TInput& Input;
  bool Shown;
  int LastPercent = -1;
};

}  // namespace timkit
