// timkit: command-line tools for PlayStation TIM files.
#include <CLI/CLI.hpp>

#include <iostream>
#include <new>

#include "tools/timkit/Commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Tools for PlayStation TIM texture files.", "timkit"};
  app.require_subcommand(1, 1);
  std::vector<timkit::TCommand> commands;
  app.failure_message([&commands](const CLI::App*, const CLI::Error& e) {
    std::string help = "timkit";
    for (const timkit::TCommand& command : commands)
      if (command.App->parsed()) help += " " + command.App->get_name();
    return "timkit: " + std::string(e.what()) + "\nTry '" + help + " --help' for more information.\n";
  });
  for (timkit::TCommandSetup setup : timkit::Commands()) commands.push_back(setup(app));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? timkit::ExitOk : timkit::ExitUsage;
  }
  try {
    for (const timkit::TCommand& command : commands)
      if (command.App->parsed()) return command.Run();
  } catch (const std::bad_alloc&) {
    std::cerr << "timkit: out of memory\n";
    return timkit::ExitFailed;
  }
  return timkit::ExitUsage;
}
