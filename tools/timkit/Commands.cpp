// The one list of timkit's subcommands, in the order --help shows them.
#include "tools/timkit/Commands.h"

#include <CLI/CLI.hpp>

namespace timkit {

void AddReadJobsOption(CLI::App& app, unsigned& jobs) {
  app.add_option("--jobs", jobs, "Threads that read at once (default: every core, at most 8)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
}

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
      SetupPatchCommand,
  };
  return table;
}

}  // namespace timkit
