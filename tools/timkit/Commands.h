// timkit's subcommands, one Setup function each, in a file of its own
// (InfoCommand.cpp: SetupInfoCommand, ...). A new subcommand is declared
// here and listed in Commands.cpp.
#pragma once

#include <functional>
#include <vector>

#include "rtl/ToolFiles.h"
#include "tools/timkit/Console.h"

namespace CLI {
class App;
}

namespace timkit {

// A subcommand: its parser, and what runs when it was chosen (returns the
// exit status).
struct TCommand {
  CLI::App* App = nullptr;
  std::function<int()> Run;
};
using TCommandSetup = TCommand (*)(CLI::App& timkit);
const std::vector<TCommandSetup>& Commands();

// `--jobs N` of the commands that scan (scan, extract): threads that read.
void AddReadJobsOption(CLI::App& app, unsigned& jobs);

TCommand SetupInfoCommand(CLI::App& timkit);
TCommand SetupConvertCommand(CLI::App& timkit);
TCommand SetupThumbnailCommand(CLI::App& timkit);
TCommand SetupScanCommand(CLI::App& timkit);
TCommand SetupExtractCommand(CLI::App& timkit);
TCommand SetupImportCommand(CLI::App& timkit);
TCommand SetupReplaceCommand(CLI::App& timkit);
TCommand SetupVramCommand(CLI::App& timkit);
TCommand SetupPaletteCommand(CLI::App& timkit);
TCommand SetupPatchCommand(CLI::App& timkit);

}  // namespace timkit
