/*
 * Prints timkit's error lines, undo hints and progress, and turns thrown tool errors into reports
 * and exit statuses. ReportFailure is the shared core: it runs a piece of work, catches
 * rtl::EToolError and std::bad_alloc, and lets other exceptions pass. TFailures::Run counts what
 * was caught so that a batch can go on, while RunCommand wraps a whole command and yields one
 * status. The progress classes decide at construction whether they draw at all, so they stay
 * silent when standard error is not a terminal.
 */
#include "tools/timkit/Console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <new>

#include "disc/Disc.h"
#include "disc/Patch.h"
#include "rtl/ToolFiles.h"

namespace timkit {

void ReportError(const std::string& file, const std::string& reason) {
  // One write per line, so lines from several threads never interleave; on
  // a terminal the line first clears any progress line.
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::string line = (terminal ? "\r\033[K" : "") + ("timkit: " + (file.empty() ? "" : file + ": ") + reason + "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int UsageError(const std::string& command, const std::string& message) {
  std::cerr << "timkit: " << message << "\nTry 'timkit " << command << " --help' for more information.\n";
  return ExitUsage;
}

// Any state but Unchanged is treated as a changed file, and the message then relies on
// failure.UndoPath to name the way back.
void ReportWriteFailure(const std::string& file, const disc::EPatchFailed& failure) {
  if (failure.State == disc::TImageState::Unchanged)
    ReportError(file, std::string(failure.what()) + "; the file is unchanged");
  else
    ReportError(file, std::string(failure.what()) + "; the file was changed: put it back with timkit replace --undo " +
                          failure.UndoPath);
}

void PrintUndoHint(const std::string& undoPath) {
  if (undoPath.empty()) return;
  std::cout << "the old bytes are in " << undoPath << "; to put them back: timkit replace --undo " << undoPath << "\n";
}

namespace {

// The failure `run` threw, reported; false when it threw none.
bool ReportFailure(const std::string& file, const std::function<void()>& run, std::string* reason = nullptr) {
  std::string why;
  try {
    run();
    return false;
  } catch (const rtl::EToolError& e) {
    why = e.what();
    ReportError(e.Path().empty() ? file : e.Path(), why);
  } catch (const std::bad_alloc&) {
    why = "out of memory";
    ReportError(file, why);
  }
  if (reason) *reason = why;
  return true;
}

}  // namespace

bool TFailures::Run(const std::string& file, const std::function<void()>& work, std::string* reason) {
  if (!ReportFailure(file, work, reason)) return true;
  ++Failed;
  return false;
}

int RunCommand(const std::string& file, const std::function<int()>& run) {
  // Starts as failed because a throw skips the assignment in the lambda.
  int status = ExitFailed;
  ReportFailure(file, [&] { status = run(); });
  return status;
}

TBatchProgress::TBatchProgress(std::size_t total) : Total(total), Shown(::isatty(STDERR_FILENO) == 1) {}

TBatchProgress::~TBatchProgress() {
  // With no step drawn there is no line to clear.
  if (Shown && Done > 0) std::fputs("\r\033[K", stderr);
}

void TBatchProgress::Step(const std::string& name) {
  if (!Shown) return;
  // The lock covers both the count and the write, so lines from several threads appear in counting
  // order. Shown needs no lock: it is set once in the constructor.
  std::lock_guard<std::mutex> hold(Lock);
  ++Done;
  std::string line = "\r\033[K" + std::to_string(Done) + "/" + std::to_string(Total) + " " + name;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {

// 64 MiB; an input of exactly this size still shows no progress.
constexpr std::uint64_t ScanProgressFrom = std::uint64_t{64} << 20;

}  // namespace

TScanProgress::TScanProgress(const disc::TInput& input)
    : Input(input), Shown(input.Bytes > ScanProgressFrom && ::isatty(STDERR_FILENO) == 1) {}

TScanProgress::~TScanProgress() {
  if (Shown) std::fputs("\r\033[K", stderr);
}

void TScanProgress::Update() {
  if (!Shown) return;
  // Shown implies an input larger than ScanProgressFrom, so the division is never by zero. With 32
  // of 128 MiB read this gives 25; the cap holds the display at 100.
  const int percent = static_cast<int>(std::min<std::uint64_t>(100, Input.BytesRead() * 100 / Input.Bytes));
  // Redraws only when the whole percentage changes. LastPercent starts at -1, so 0 % is drawn too;
  // it has no lock, so one thread at a time may call this.
  if (percent == LastPercent) return;
  LastPercent = percent;
  std::fprintf(stderr, "\rscanning %s: %d %%", Input.Path.c_str(), percent);
  std::fflush(stderr);
}

}  // namespace timkit
