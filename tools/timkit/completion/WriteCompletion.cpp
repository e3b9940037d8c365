// Writes timkit's bash completion from timkit's own parser, so that the
// completion offers exactly the subcommands and options the built program
// takes. Run at build time:
//   timkit_completion TEMPLATE OUT
// TEMPLATE is the completion's fixed part; its line "@GRAMMAR@" becomes the
// functions that tell it what may follow each subcommand.
#include <CLI/CLI.hpp>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tools/timkit/Commands.h"

namespace {

// What the words of one subcommand (or of timkit itself: Path "") are.
struct TLevel {
  std::string Path;
  std::vector<std::string> Subcommands;
  std::vector<std::string> Options;
  // (option name, how its value is completed); flags are not listed.
  std::vector<std::pair<std::string, std::string>> Values;
  std::string Positional;  // how the words that are not options are completed
};

// Words go into the generated script as they are, inside double quotes.
std::string CheckWord(const std::string& word) {
  for (char c : word)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string("-_.+").find(c) == std::string::npos)
      throw std::runtime_error("the word '" + word + "' has characters the completion cannot hold");
  return word;
}

// How a value is completed: "choices WORD..." for an option that takes one
// of a set (CLI::IsMember describes itself as {a,b,c}), "dirs" for a DIR,
// "files" for text (it may well be a path), and "none" for anything else,
// numbers mostly.
std::string DescribeValue(CLI::Option& option) {
  for (int i = 0;; ++i) {
    CLI::Validator* validator = nullptr;
    try {
      validator = option.get_validator(i);
    } catch (const CLI::OptionNotFound&) {
      break;
    }
    std::string set = validator->get_description();
    if (set.size() < 2 || set.front() != '{' || set.back() != '}') continue;
    std::string kind = "choices";
    std::istringstream items(set.substr(1, set.size() - 2));
    for (std::string item; std::getline(items, item, ',');) kind += " " + CheckWord(item);
    return kind;
  }
  std::string type = option.get_type_name();
  type = type.substr(0, type.find(':'));
  if (type == "DIR") return "dirs";
  if (type == "TEXT" || type == "FILE" || type == "PATH") return "files";
  return "none";
}

void CollectLevels(CLI::App& app, const std::string& path, std::vector<TLevel>& levels) {
  TLevel level;
  level.Path = path;
  // Options and subcommands without a group are hidden from --help, and so from the completion.
  for (CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;
    if (!option->nonpositional()) {
      // The first positional stands for all: timkit's are files, or lists of them.
      if (level.Positional.empty()) level.Positional = DescribeValue(*option);
      continue;
    }
    std::vector<std::string> names;
    for (const std::string& name : option->get_snames()) names.push_back("-" + CheckWord(name));
    for (const std::string& name : option->get_lnames()) names.push_back("--" + CheckWord(name));
    bool flag = option->get_items_expected_max() == 0;
    for (const std::string& name : names) {
      level.Options.push_back(name);
      if (!flag) level.Values.emplace_back(name, DescribeValue(*option));
    }
  }
  std::vector<CLI::App*> subcommands = app.get_subcommands([](CLI::App* sub) { return !sub->get_group().empty(); });
  for (CLI::App* sub : subcommands) level.Subcommands.push_back(CheckWord(sub->get_name()));
  levels.push_back(level);
  for (CLI::App* sub : subcommands)
    CollectLevels(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), levels);
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// One bash function a table: its case labels are the subcommand path (and option).
std::string WriteGrammar(const std::vector<TLevel>& levels) {
  std::ostringstream out;
  out << "# The subcommands that may follow the subcommand path $1 (\"\": timkit itself).\n"
         "_timkit_subcommands() {\n  case $1 in\n";
  for (const TLevel& level : levels)
    if (!level.Subcommands.empty())
      out << "  \"" << level.Path << "\") REPLY=\"" << JoinWords(level.Subcommands) << "\" ;;\n";
  out << "  *) REPLY=\"\" ;;\n  esac\n}\n\n";

  out << "# The options of the subcommand path $1.\n_timkit_options() {\n  case $1 in\n";
  for (const TLevel& level : levels)
    out << "  \"" << level.Path << "\") REPLY=\"" << JoinWords(level.Options) << "\" ;;\n";
  out << "  *) REPLY=\"\" ;;\n  esac\n}\n\n";

  out << "# How the value of option $2 of the subcommand path $1 is completed; \"\": $2 takes none.\n"
         "_timkit_value() {\n  case \"$1 $2\" in\n";
  for (const TLevel& level : levels)
    for (const auto& [option, kind] : level.Values)
      out << "  \"" << level.Path << " " << option << "\") REPLY=\"" << kind << "\" ;;\n";
  out << "  *) REPLY=\"\" ;;\n  esac\n}\n\n";

  out << "# How the words of the subcommand path $1 that are not options are completed.\n"
         "_timkit_positional() {\n  case $1 in\n";
  for (const TLevel& level : levels)
    if (!level.Positional.empty()) out << "  \"" << level.Path << "\") REPLY=\"" << level.Positional << "\" ;;\n";
  out << "  *) REPLY=none ;;\n  esac\n}\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: timkit_completion TEMPLATE OUT\n";
    return 2;
  }
  try {
    // The subcommands as timkit's main() sets them up; kept, as the parser
    // holds references into what each setup made.
    CLI::App app{"", "timkit"};
    const std::vector<timkit::TCommand> commands = timkit::AddCommands(app);
    std::vector<TLevel> levels;
    CollectLevels(app, "", levels);

    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string(argv[1]) + ": cannot be read");
    std::ostringstream script;
    bool placed = false;
    for (std::string line; std::getline(in, line);) {
      if (line == "@GRAMMAR@") {
        script << WriteGrammar(levels);
        placed = true;
      } else {
        script << line << "\n";
      }
    }
    if (!placed) throw std::runtime_error(std::string(argv[1]) + " has no line @GRAMMAR@");
    std::ofstream out(argv[2], std::ios::trunc);
    out << script.str();
    out.close();
    if (!out) throw std::runtime_error(std::string(argv[2]) + ": cannot be written");
  } catch (const std::exception& e) {
    std::cerr << "timkit_completion: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
