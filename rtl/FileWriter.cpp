#include "rtl/FileWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "rtl/ToolFiles.h"

namespace rtl {

namespace {

// A file by device and inode, and by its birth time where the file system
// keeps one: an inode number is given again once its file is gone, and only
// the birth time tells a new file on it from the input that was there.
struct TIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool Regular = false;
  bool HasBirth = false;
  std::int64_t BirthSeconds = 0;
  std::uint32_t BirthNanoseconds = 0;
};

bool IdentityOf(int folder, const char* path, int flags, TIdentity& identity) {
  struct statx info;
  if (::statx(folder, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0) return false;
  identity.Device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity.Inode = info.stx_ino;
  identity.Regular = S_ISREG(info.stx_mode);
  identity.HasBirth = (info.stx_mask & STATX_BTIME) != 0;
  identity.BirthSeconds = info.stx_btime.tv_sec;
  identity.BirthNanoseconds = info.stx_btime.tv_nsec;
  return true;
}

struct TNoted {
  std::string Path;
  TIdentity Identity;
};

struct TInputs {
  std::mutex Lock;
  std::map<std::pair<dev_t, ino_t>, TNoted> Paths;
};

TInputs& Inputs() {
  static TInputs inputs;
  return inputs;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` past every symbolic link of its own (not of its folders, which a
// rename does not care about): where the new bytes must go for a link to
// keep pointing at them. A name that does not exist is where it stands.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string to(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
    if (n < 0) return path;
    to.resize(static_cast<std::size_t>(n));
    path = (to.empty() || to[0] == '/' || path.find('/') == std::string::npos) ? to : FolderOf(path) + "/" + to;
  }
  throw EToolError(SystemReason(ELOOP));
}

// A name beside `target` that nothing has yet, opened with O_EXCL: hidden,
// and short enough for any file system however long the target's name is.
int MakeTemporary(const std::string& target, mode_t mode, std::string& temp) {
  static std::atomic<unsigned> serial{0};
  std::string base = BaseOf(target).substr(0, 200);
  const std::string folder = FolderOf(target);
  for (int attempt = 0;; ++attempt) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char tail[32];
    std::snprintf(tail, sizeof tail, ".%x%04x%05lx", static_cast<unsigned>(::getpid()) & 0xFFFF,
                  serial.fetch_add(1) & 0xFFFF, static_cast<unsigned long>(now.tv_nsec) & 0xFFFFF);
    temp = (folder == "." && target.find('/') == std::string::npos ? "" : folder + "/") + "." + base + tail;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST || attempt == 100) return fd;
  }
}

}  // namespace

namespace {

void Note(const TIdentity& identity, const std::string& path) {
  TInputs& inputs = Inputs();
  const std::lock_guard<std::mutex> hold(inputs.Lock);
  // The first name noted is the one a refusal gives; a file noted again
  // since its inode was given to it keeps the newer birth time.
  TNoted& noted = inputs.Paths[{identity.Device, identity.Inode}];
  if (noted.Path.empty()) noted.Path = path;
  noted.Identity = identity;
}

}  // namespace

void NoteInputFile(int descriptor, const std::string& path) {
  TIdentity identity;
  if (IdentityOf(descriptor, "", AT_EMPTY_PATH, identity) && identity.Regular) Note(identity, path);
}

void NoteInput(const std::string& path) {
  TIdentity identity;
  if (IdentityOf(AT_FDCWD, path.c_str(), 0, identity) && identity.Regular) Note(identity, path);
}

void RefuseInput(const std::string& path) {
  TIdentity target;
  if (!IdentityOf(AT_FDCWD, path.c_str(), 0, target)) return;
  TInputs& inputs = Inputs();
  const std::lock_guard<std::mutex> hold(inputs.Lock);
  const auto found = inputs.Paths.find({target.Device, target.Inode});
  if (found == inputs.Paths.end()) return;
  const TIdentity& input = found->second.Identity;
  // Born at another time: the input is gone and a new file has its inode.
  // Without birth times the same inode is taken to be the input.
  if (input.HasBirth && target.HasBirth &&
      (input.BirthSeconds != target.BirthSeconds || input.BirthNanoseconds != target.BirthNanoseconds))
    return;
  const std::string& noted = found->second.Path;
  const std::string which = noted == path ? std::string("an input") : "the input " + noted;
  throw EToolError(path, "is " + which + "; an output never replaces an input");
}

TOutputFile::TOutputFile(const std::string& path, TWay way, bool sync) : Given(path), Sync(sync) {
  RefuseInput(path);
  struct stat info;
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) throw EToolError(path, "is a folder");
  if (exists && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))) {
    // A pipe or a terminal takes the bytes as they come; replacing the
    // node itself would break whoever reads it.
    Target = Work = path;
    Direct = true;
    Fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (Fd < 0) Fail(errno);
    return;
  }
  if (exists && !S_ISREG(info.st_mode)) throw EToolError(path, "not a regular file; only files are written");
  Target = FollowLinks(path);
  if (way == TWay::InPlace) {
    Work = Target;
    Direct = true;
    Fd = ::open(Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (Fd < 0) Fail(errno);
    return;
  }
  const bool replacing = exists && way == TWay::Replace;
  Fd = MakeTemporary(Target, replacing ? 0600 : 0666, Work);
  if (Fd < 0) Fail(errno);
  if (replacing) {
    // Root may keep the owner; anyone else keeps at least the group where
    // the user is in it. Failing either leaves the file the user's own.
    if (::fchown(Fd, info.st_uid, info.st_gid) != 0) (void)!::fchown(Fd, static_cast<uid_t>(-1), info.st_gid);
    ::fchmod(Fd, info.st_mode & 07777);
  }
}

TOutputFile::~TOutputFile() {
  if (Fd >= 0) ::close(Fd);
  if (!Direct && !Work.empty()) ::unlink(Work.c_str());
}

void TOutputFile::Fail(int err) { throw EToolError(Given, SystemReason(err), err); }

void TOutputFile::Write(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(Fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(n < 0 ? errno : EIO);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void TOutputFile::SyncFolder(const std::string& path) const {
  if (!Sync) return;
  const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;  // a folder we may not open is synced by whoever owns it
  const int err = ::fsync(folder) == 0 ? 0 : errno;
  ::close(folder);
  // EINVAL: a file system that cannot sync folders keeps no state to lose.
  if (err != 0 && err != EINVAL)
    throw EToolError(Given, "written, but its folder could not be synced, so it may not outlast a crash: " +
                                SystemReason(err), err);
}

void TOutputFile::Finish() {
  // A pipe or terminal has nothing to sync.
  if (Sync && ::fsync(Fd) != 0 && !(Direct && Target == Work && (errno == EINVAL || errno == EROFS)))
    Fail(errno);
  const int fd = Fd;
  Fd = -1;
  if (::close(fd) != 0) Fail(errno);
}

void TOutputFile::Commit() {
  Finish();
  if (Direct) return;
  if (::rename(Work.c_str(), Target.c_str()) != 0) Fail(errno);
  Work.clear();
  SyncFolder(Target);
}

bool TOutputFile::CommitAs(const std::string& path) {
  if (Fd >= 0) Finish();
  if (::link(Work.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    Fail(errno);
  }
  Target = path;
  try {
    SyncFolder(path);
  } catch (const EToolError&) {
    ::unlink(path.c_str());  // not known to last: as if never made
    throw;
  }
  return true;
}

void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  TOutputFile out(path);
  out.Write(bytes.data(), bytes.size());
  out.Commit();
}

void WriteFileInBlocks(const std::string& path, std::size_t capacity,
                       const std::function<std::size_t(std::uint8_t*, std::size_t)>& fill,
                       const std::function<void(const std::string&)>& check) {
  TOutputFile out(path);
  std::vector<std::uint8_t> buffer(capacity);
  for (std::size_t n; (n = fill(buffer.data(), buffer.size())) > 0;) out.Write(buffer.data(), n);
  if (check) check(out.WorkPath());
  out.Commit();
}

}  // namespace rtl
