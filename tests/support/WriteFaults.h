// Writes made to fail through strace's fault injection into a program's
// own pwrite64 calls: what the tests of every command that writes into an
// image repeat, to show that nothing is lost.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ProgramRun.h"
#include "tests/support/TestSupport.h"

namespace writefaults {

// `program args` under strace in `cwd`, its `call` calls (pwrite64,
// fsync, rename...) failed or killed as `inject` says ("error=EIO:when=3+",
// "signal=KILL:when=1").
inline testutil::TRun Injected(const std::string& program, const std::vector<std::string>& args,
                               const std::string& inject, const std::string& cwd,
                               const std::string& call = "pwrite64") {
  // LeakSanitizer cannot run under ptrace; in a sanitizer build it would
  // fail every traced run at its exit.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0";
  std::vector<std::string> words = {options, "strace", "-f", "-o", "/dev/null", "-e", "trace=" + call,
                                    "-e", "inject=" + call + ":" + inject, program};
  words.insert(words.end(), args.begin(), args.end());
  return testutil::RunProgram("/usr/bin/env", words, cwd);
}

// The k-th write of `timkit args` alone fails, and the k-th with every one
// after it (so putting the old bytes back fails too), for each k until a
// run gets through with no write left to fail: each time `image` (in
// `cwd`) is unchanged, or `timkit replace --undo` puts it back byte for
// byte, and the message says which.
inline void ExpectEveryFailedWriteLosesNothing(const std::string& timkit, const std::vector<std::string>& args,
                                               const std::string& cwd, const std::string& image) {
  namespace fs = std::filesystem;
  const std::string path = cwd + "/" + image, undo = image + ".undo";
  const std::vector<std::uint8_t> original = testutil::ReadAll(path);
  for (const char* after : {"", "+"}) {
    bool through = false;
    for (int k = 1; k <= 8 && !through; ++k) {
      SCOPED_TRACE("writes from " + std::to_string(k) + after + " fail");
      const testutil::TRun run = Injected(timkit, args, "error=EIO:when=" + std::to_string(k) + after, cwd);
      if (run.Status == 0) {
        through = true;
        EXPECT_GT(k, 1) << "no write was made to fail";
      } else if (run.Err.find("the file is unchanged") != std::string::npos) {
        EXPECT_EQ(testutil::ReadAll(path), original);
        EXPECT_FALSE(fs::exists(cwd + "/" + undo));
        continue;
      } else {
        ASSERT_NE(run.Err.find("the file was changed: put it back with timkit replace --undo " + undo),
                  std::string::npos)
            << run.Err;
      }
      const testutil::TRun back = testutil::RunProgram(timkit, {"replace", "--undo", undo}, cwd);
      ASSERT_EQ(back.Status, 0) << back.Err;
      EXPECT_EQ(testutil::ReadAll(path), original);
      fs::remove(cwd + "/" + undo);
    }
    EXPECT_TRUE(through);
  }
}

}  // namespace writefaults
