// timkit: command-line tools for PlayStation TIM files.
#include <CLI/CLI.hpp>
#include <malloc.h>


#include "rtl/Version.h"
#include "tools/timkit/Commands.h"

int main(int argc, char** argv) {
  // A batch allocates and frees buffers of a few MB for every file. glibc
  // would map and unmap each of them, so every file touched fresh pages (24
  // page faults a file, a tenth of the time); kept in the heap they are
  // reused. Pictures up to 32 MB, and 64 MB of free memory, stay.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  CLI::App app{"Tools for PlayStation TIM texture files.", "timkit"};
  app.set_version_flag("--version", std::string("timkit ") + rtl::ProgramVersion());
  app.require_subcommand(1, 1);
  std::vector<timkit::TCommand> commands;
  app.failure_message([&commands](const CLI::App* failed, const CLI::Error& e) {
    std::string help = "timkit", reason = e.what();
    for (const timkit::TCommand& command : commands)
      if (command.App->parsed()) help += " " + command.App->get_name();
    // CLI11 checks for a subcommand before it looks at words it did not
    // know, and would only say that one is required.
    const std::vector<std::string> unknown = failed->remaining();
    if (help == "timkit" && !unknown.empty() && dynamic_cast<const CLI::RequiredError*>(&e))
      reason = (unknown[0].rfind('-', 0) == 0 ? "unknown option " : "unknown subcommand ") + unknown[0];
    return "timkit: " + reason + "\nTry '" + help + " --help' for more information.\n";
  });
  commands = timkit::AddCommands(app, argc > 1 ? argv[1] : "");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? timkit::ExitOk : timkit::ExitUsage;
  }
  for (const timkit::TCommand& command : commands)
    if (command.App->parsed()) return timkit::RunCommand("", command.Run);
  return timkit::ExitUsage;
}
