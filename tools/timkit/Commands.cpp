// The one list of timkit's subcommands, in the order --help shows them.
#include "tools/timkit/Commands.h"

namespace timkit {

const std::vector<TCommandSetup>& Commands() {
  static const std::vector<TCommandSetup> table = {
      SetupInfoCommand,
      SetupConvertCommand,
      SetupThumbnailCommand,
      SetupScanCommand,
      SetupExtractCommand,
      SetupImportCommand,
      SetupReplaceCommand,
      SetupVramCommand,
      SetupPaletteCommand,
  };
  return table;
}

}  // namespace timkit
