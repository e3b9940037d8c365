// The one way the tools write a file. A new file is made under a name of its
// own in the target's folder (O_EXCL), written, synced, and only then
// renamed over the target, whose folder is synced in turn: the target is
// always either what it was or the whole new file, also after a crash. It
// takes the mode (and, where allowed, the owner) of the file it replaces;
// a new one the mode the kernel gives 0666 under the umask, which nothing in
// this program ever changes, so threads writing at once cannot race on it.
// A symbolic link as the target stays a link: what it points to is
// replaced. A FIFO or character device (/dev/stdout) is written into.
//
// No output ever lands on an input: every file the program reads
// (rtl::TInputFile notes each one it opens) and every input a command names
// before it starts is remembered by device and inode, and a target that is
// one of them, through any name, hard link or symbolic link, is refused
// before a byte is written. A file born since on the inode of an input that
// is gone is no input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>


namespace rtl {

// Notes `path` as an input of this run; a name that does not exist yet, or
// a pipe or device, notes nothing. Safe from several threads.
void NoteInput(const std::string& path);
// The same for a file open as `descriptor`, read as `path`.
void NoteInputFile(int descriptor, const std::string& path);
// Throws EToolError when `path` is, or leads to, a noted input.
void RefuseInput(const std::string& path);

class TOutputFile {
public:
  enum class TWay {
    Replace,  // through a temporary renamed over the target
    Link,     // through a temporary linked to a name nothing has: never over an existing file
    InPlace,  // into the target itself, created or cut to nothing: for a file another program holds open
  };
  // Refuses an input as the target and makes the temporary. Throws EToolError.
  explicit TOutputFile(const std::string& path, TWay way = TWay::Replace, bool sync = true);
  ~TOutputFile();  // removes a temporary that was never committed
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // Appends. Throws EToolError.
  void Write(const void* data, std::size_t size);
  // The open file, for writers that place their bytes themselves.
  int Descriptor() const { return Fd; }
  // Where the bytes are until Commit: the temporary, or the target itself.
  const std::string& WorkPath() const { return Work; }
  // The file the bytes end in: the target, past any symbolic links.
  const std::string& TargetPath() const { return Target; }

  // Syncs the bytes and puts them in place. Throws EToolError; before the
  // rename the target is left as it was.
  void Commit();
  // TWay::Link: syncs the bytes and gives them the name `path`, in the same
  // folder as the target. False, changing nothing, when the name is taken.
  bool CommitAs(const std::string& path);

private:
  void Finish();
  void SyncFolder(const std::string& path) const;
  [[noreturn]] void Fail(int err);
  std::string Given, Target, Work;  // the name as given, where the bytes end, where they are meanwhile
  bool Sync;
  bool Direct = false;  // writing into the target: in place, or a FIFO or device
  int Fd = -1;
};

// The whole of `bytes` as the file `path`, through TOutputFile. Throws EToolError.
void WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The same for a file too large to hold: `fill` is called for block after
// block (up to `capacity` bytes into `buffer`) and returns how many it put
// there, 0 at the end; `check` may read the written file (its path given)
// and throw to have it removed before it takes the target's place. Throws
// EToolError.
void WriteFileInBlocks(const std::string& path, std::size_t capacity,
                       const std::function<std::size_t(std::uint8_t* buffer, std::size_t capacity)>& fill,
                       const std::function<void(const std::string& temporary)>& check = {});

}  // namespace rtl
