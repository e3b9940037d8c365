// timkit's subcommands, one Setup function each, in a file of its own
// (InfoCommand.cpp: SetupInfoCommand, ...). A new subcommand is declared
// here and listed, with its name and summary, in Commands.cpp.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "decode/TimPicture.h"
#include "rtl/ToolFiles.h"
#include "tools/timkit/Console.h"

namespace CLI {
class App;
class Option;
}

namespace timkit {

// What runs when a subcommand was chosen; returns the exit status.
using TCommandRun = std::function<int()>;

// A subcommand: its parser, and its run.
struct TCommand {
  CLI::App* App = nullptr;
  TCommandRun Run;
};

// Adds every subcommand to `timkit`, in the order --help shows them. Each
// setup adds its options to its parser and returns its run, which holds
// what the parser fills in. Where `chosen` names a subcommand, only that
// one is set up: the others' parsers are never read, and building them
// all is most of timkit's start.
std::vector<TCommand> AddCommands(CLI::App& timkit, const std::string& chosen = "");

// What every command that scans (scan, extract, vram) is given: the files,
// and whether hits of low confidence count too (`--all`).
struct TScanInputs {
  std::vector<std::string> Files;
  bool All = false;
};

// `--jobs N` of the commands that scan (scan, extract): threads that read.
void AddReadJobsOption(CLI::App& app, unsigned& jobs);

// Of the commands that write into an image (replace, patch apply):
// `-o,--output FILE`, a patched copy instead, and `--undo-file FILE`, where
// the old bytes go.
void AddPatchedCopyOption(CLI::App& app, std::string& output);
void AddUndoFileOption(CLI::App& app, std::string& undoFile);

// `--alpha RULE`, its names those the decoder gives its rules.
CLI::Option* AddAlphaOption(CLI::App& app, decode::TAlphaRule& rule, const std::string& help);

// A TIM file's whole picture, or a tool error naming the file.
decode::TTimPicture ReadTimPictureFile(const std::string& path);

// A picture whose file ends before its data does is drawn with the rest as
// colour 0; says so on standard error with the numbers. Returns whether it did.
bool WarnIfCut(const std::string& file, const decode::TTimPicture& picture);

TCommandRun SetupInfoCommand(CLI::App* app);
TCommandRun SetupConvertCommand(CLI::App* app);
TCommandRun SetupThumbnailCommand(CLI::App* app);
TCommandRun SetupScanCommand(CLI::App* app);
TCommandRun SetupExtractCommand(CLI::App* app);
TCommandRun SetupImportCommand(CLI::App* app);
TCommandRun SetupReplaceCommand(CLI::App* app);
TCommandRun SetupVramCommand(CLI::App* app);
TCommandRun SetupPaletteCommand(CLI::App* app);
TCommandRun SetupPatchCommand(CLI::App* app);

}  // namespace timkit
