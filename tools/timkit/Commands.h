// timkit's subcommands, one Setup function each, in a file of its own
// (InfoCommand.cpp: SetupInfoCommand, ...). A new subcommand is declared
// here and listed in Commands.cpp.
#pragma once

#include "tools/timkit/ToolSupport.h"

namespace timkit {

TCommand SetupInfoCommand(CLI::App& timkit);
TCommand SetupConvertCommand(CLI::App& timkit);
TCommand SetupThumbnailCommand(CLI::App& timkit);
TCommand SetupScanCommand(CLI::App& timkit);
TCommand SetupExtractCommand(CLI::App& timkit);

}  // namespace timkit
