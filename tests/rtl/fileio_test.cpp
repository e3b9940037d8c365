#include "rtl/FileIO.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtl/SysUtils.h"
#include "tests/support/TestSupport.h"

namespace {

// The code and the text a real failing operation raises.
struct TFailure {
  int Code = 0;
  std::string Message;
};

TFailure FailureOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const rtl::EInOutError& e) {
    return {e.ErrorCode, e.Message()};
  }
  return {};
}

TFailure OpenAndRead(const std::string& path) {
  return FailureOf([&] {
    rtl::TFile file;
    file.OpenRead(path);
    std::uint8_t buffer[12];
    file.BlockRead(buffer, sizeof buffer);
    file.Close();
  });
}

TEST(FileErrorTest, MissingFileInExistingFolder) {
  testutil::TTempFolder folder;
  TFailure f = OpenAndRead(folder.Path("missing.tim"));
  EXPECT_EQ(f.Code, 2);
  EXPECT_EQ(f.Message, "ﾌｧｲﾙが見つかりません");
}

TEST(FileErrorTest, MissingFolder) {
  testutil::TTempFolder folder;
  TFailure f = OpenAndRead(folder.Path("no-such-folder/file.tim"));
  EXPECT_EQ(f.Code, 3);
  EXPECT_EQ(f.Message, "不正なﾌｧｲﾙ名です");
}

TEST(FileErrorTest, FileUsedAsFolder) {
  testutil::TTempFolder folder;
  std::string file = folder.Write("plain.tim", {0x10, 0});
  TFailure f = OpenAndRead(file + "/inner.tim");
  EXPECT_EQ(f.Code, 3);
  EXPECT_EQ(f.Message, "不正なﾌｧｲﾙ名です");
}

// Root may read any file, but nobody can read a folder as a file.
TEST(FileErrorTest, FolderOpenedAsFile) {
  testutil::TTempFolder folder;
  TFailure f = OpenAndRead(folder.Path());
  EXPECT_EQ(f.Code, 5);
  EXPECT_EQ(f.Message, "ﾌｧｲﾙへのｱｸｾｽが拒否されました");
}

TEST(FileErrorTest, TooManyOpenFiles) {
  testutil::TTempFolder folder;
  std::string path = folder.Write("a.tim", {0x10, 0});
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // UBSan checks the type of an object the first time it meets it through a
  // pipe, which needs a free descriptor: meet the error type once before the
  // limit is tight.
  FailureOf([] { throw rtl::EInOutError(4); });
  // Lowest free descriptor: with the limit there, the next open fails.
  int lowest = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  TFailure f = OpenAndRead(path);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(f.Code, 4);
  EXPECT_EQ(f.Message, "ｵｰﾌﾟﾝしたﾌｧｲﾙが多すぎます");
}

TEST(FileReadTest, CountsStopAtEndOfFile) {
  testutil::TTempFolder folder;
  std::string path = folder.Write("five.bin", {1, 2, 3, 4, 5});
  rtl::TFile file;
  file.OpenRead(path);
  std::uint8_t buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(file.BlockRead(buffer, 3), 3u);
  EXPECT_EQ(file.BlockRead(buffer, 8), 2u);
  // The short read fills only what the file had; the rest keeps its bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 8), (std::vector<std::uint8_t>{4, 5, 3, 9, 9, 9, 9, 9}));
  EXPECT_EQ(file.BlockRead(buffer, 8), 0u);
  EXPECT_NO_THROW(file.Close());
}

TEST(FileReadTest, SkipMovesOnAndPastTheEnd) {
  testutil::TTempFolder folder;
  std::string path = folder.Write("five.bin", {1, 2, 3, 4, 5});
  rtl::TFile file;
  file.OpenRead(path);
  std::uint8_t b = 0;
  file.Skip(3);
  ASSERT_EQ(file.BlockRead(&b, 1), 1u);
  EXPECT_EQ(b, 4);
  file.Skip(0xFFFFFFFFull);  // a lying block length
  EXPECT_EQ(file.BlockRead(&b, 1), 0u);
  EXPECT_NO_THROW(file.Close());
}

TEST(FileReadTest, EmptyFileReadsNothing) {
  testutil::TTempFolder folder;
  std::string path = folder.Write("empty.bin", {});
  rtl::TFile file;
  file.OpenRead(path);
  std::uint8_t buffer[12];
  EXPECT_EQ(file.BlockRead(buffer, sizeof buffer), 0u);
  EXPECT_NO_THROW(file.Close());
}

// A FIFO nobody writes to would block a plain open for ever. The check runs
// in a child that an alarm ends, so a hang fails the test instead of
// stopping the run.
TEST(FileReadTest, FifoWithoutWriterReadsAsEmptyFile) {
  testutil::TTempFolder folder;
  const std::string path = folder.Path("fifo.tim");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    try {
      rtl::TFile file;
      file.OpenRead(path);
      std::uint8_t buffer[12];
      std::size_t got = file.BlockRead(buffer, sizeof buffer);
      file.Close();
      _exit(got == 0 ? 0 : 1);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the open or the read did not return";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: bytes were read, 2: it failed";
}

TEST(FileReadTest, FifoDeliversWhatIsThere) {
  testutil::TTempFolder folder;
  const std::string path = folder.Path("fifo.tim");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // A writer can only open a FIFO that some reader holds open.
  int holder = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const std::uint8_t bytes[3] = {0x10, 0x00, 0x02};
  ASSERT_EQ(write(writer, bytes, sizeof bytes), 3);
  // The writer stays: a blocking read would wait for the other 9 bytes, and
  // the alarm would end the test binary.
  alarm(10);
  rtl::TFile file;
  file.OpenRead(path);
  std::uint8_t buffer[12] = {};
  EXPECT_EQ(file.BlockRead(buffer, sizeof buffer), 3u);
  alarm(0);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 3), (std::vector<std::uint8_t>{0x10, 0x00, 0x02}));
  close(writer);
  close(holder);
  EXPECT_NO_THROW(file.Close());
}

}  // namespace
