// Run-time exception types and their messages. Handlers never catch these:
// the component layer's exception boundary turns them into the error box.
#pragma once

#include <stdexcept>
#include <string>

namespace rtl {

// Base of every failure the run-time raises; Message() is the text shown to
// the user (the error box adds the final ".").
class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// A failed file operation, with the classic system error code.
class EInOutError : public Exception {
public:
  explicit EInOutError(int code);
  EInOutError(int code, const std::string& message);
  int ErrorCode;
};

// Raised instead of allocating when memory would run out, and the message a
// failed allocation (std::bad_alloc) is shown with.
class EOutOfMemory : public Exception {
public:
  EOutOfMemory();
};

// A file that could not be created or written completely.
class EFCreateError : public Exception {
public:
  explicit EFCreateError(const std::string& path);
};

// Message for an I/O error code: the known codes have their own texts, any
// other is shown by number.
std::string IOErrorMessage(int code);

extern const char* const SOutOfMemory;

// Maps a POSIX errno from an operation on `path` to the classic system code:
// a missing file in an existing folder is 2, a missing folder 3.
int SystemErrorCode(int err, const std::string& path);

// The error for a failed operation on `path`. An errno that has no classic
// code is shown by its number, also where that number is a classic code
// itself: a disk fault (EIO, 5) must not read as a refused access.
EInOutError FileError(int err, const std::string& path);

}  // namespace rtl
