#include "rtl/SysUtils.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace rtl {

const char* const SOutOfMemory = "ﾒﾓﾘが足りません";

static std::string OtherIOError(int code) { return "I/O ｴﾗｰ (" + std::to_string(code) + ")"; }

std::string IOErrorMessage(int code) {
  switch (code) {
    case 2: return "ﾌｧｲﾙが見つかりません";
    case 3: return "不正なﾌｧｲﾙ名です";
    case 4: return "ｵｰﾌﾟﾝしたﾌｧｲﾙが多すぎます";
    case 5: return "ﾌｧｲﾙへのｱｸｾｽが拒否されました";
    default: return OtherIOError(code);
  }
}

EInOutError::EInOutError(int code) : Exception(IOErrorMessage(code)), ErrorCode(code) {}

EInOutError::EInOutError(int code, const std::string& message) : Exception(message), ErrorCode(code) {}

EOutOfMemory::EOutOfMemory() : Exception(SOutOfMemory) {}

static std::string FormatCreateError(const std::string& path) {
  static const std::string pattern = "ﾌｧｲﾙ %s を作成できません";
  std::string text = pattern;
  text.replace(text.find("%s"), 2, path);
  return text;
}

EFCreateError::EFCreateError(const std::string& path) : Exception(FormatCreateError(path)) {}

int SystemErrorCode(int err, const std::string& path) {
  switch (err) {
    case ENOENT: {
      std::filesystem::path folder = std::filesystem::path(path).parent_path();
      if (folder.empty()) return 2;  // relative name: the current folder exists
      std::error_code ec;
      return std::filesystem::is_directory(folder, ec) ? 2 : 3;
    }
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EISDIR: return 5;
    default: return err;
  }
}

EInOutError FileError(int err, const std::string& path) {
  int code = SystemErrorCode(err, path);
  bool classic = code != err || err == ENOENT;
  return classic ? EInOutError(code) : EInOutError(err, OtherIOError(err));
}

}  // namespace rtl
