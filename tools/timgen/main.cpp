// timgen: writes test cards as TIM files, and the committed samples.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "rtl/Version.h"
#include "tools/timgen/TimGen.h"

namespace {

const char* const Usage =
    "usage: timgen [--mode N] [--width W] [--height H] [--clut-colours N] [--clut-rows N] OUT.tim\n"
    "       timgen --samples DIR\n"
    "       timgen --version\n"
    "  --mode N          0 = 4-bit (default), 1 = 8-bit, 2 = 15-bit, 3 = 24-bit\n"
    "  --width W         pixels (default 64); a multiple of 4 in mode 0, of 2 in mode 1\n"
    "  --height H        pixels (default 48)\n"
    "  --clut-colours N  colours per CLUT row (default 16 in mode 0, 256 in mode 1, none otherwise)\n"
    "  --clut-rows N     rows of the CLUT block (default 1)\n"
    "  --samples DIR     write the sample cards into DIR\n";

// Kept apart from other runtime errors so that main can answer a wrong command line with the usage
// text and status 2; everything else that throws ends with status 1.
struct TUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A null text means the option was the last argument.
int ParseNumber(const std::string& option, const char* text) {
  if (!text) throw TUsageError(option + " needs a value");
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // strtol stops at the first character it can't use, so "12x" leaves end at the x and is refused.
  // Empty text would pass that test with the value 0 and needs its own check; errno catches values
  // too large for long. The range check comes before the cast, so the int always holds the value.
  if (*text == '\0' || *end != '\0' || errno != 0 || v < 0 || v > 1000000)
    throw TUsageError(option + ": not a number from 0 to 1000000: " + text);
  return static_cast<int>(v);
}

int Run(int argc, char** argv) {
  timgen::TCardOptions options;
  std::string out, samples;
  // Pairs an option's name with the field it fills, so one branch of the loop below serves all the
  // numeric options.
  struct TNumberOption {
    const char* Name;
    int timgen::TCardOptions::*Field;
  };
  static const TNumberOption numbers[] = {
      {"--mode", &timgen::TCardOptions::Mode},
      {"--width", &timgen::TCardOptions::Width},
      {"--height", &timgen::TCardOptions::Height},
      {"--clut-colours", &timgen::TCardOptions::ClutColours},
      {"--clut-rows", &timgen::TCardOptions::ClutRows},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const TNumberOption* number = nullptr;
    for (const auto& n : numbers)
      if (arg == n.Name) number = &n;
    if (number) {
      // The ++i consumes the value, so the loop doesn't see it again as an option or file name.
      options.*(number->Field) = ParseNumber(arg, i + 1 < argc ? argv[++i] : nullptr);
    } else if (arg == "--samples") {
      if (++i >= argc) throw TUsageError("--samples needs a folder");
      samples = argv[i];
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("timgen %s\n", rtl::ProgramVersion());
      // A lone "-" is not taken as an option; it falls through and becomes the output file's name.
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw TUsageError("unknown option " + arg);
    } else if (out.empty()) {
      out = arg;
    } else {
      throw TUsageError("more than one output file");
    }
  }
  if (!samples.empty()) {
    // argc is 3 for exactly the program name, --samples and DIR, so card options such as --mode 1
    // are refused here rather than silently ignored.
    if (!out.empty() || argc != 3) throw TUsageError("--samples takes a folder and nothing else");
    std::filesystem::create_directories(samples);
    timgen::WriteSamples(samples);
    return 0;
  }
  if (out.empty()) throw TUsageError("no output file");
  timgen::TTimImage card;
  try {
    // Only the card's own checks count as usage errors; a failure in WriteBytes below reaches main
    // as it is.
    card = timgen::MakeTestCard(options);
  } catch (const std::invalid_argument& e) {
    throw TUsageError(e.what());
  }
  timgen::WriteBytes(out, timgen::EncodeTim(card));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "timgen: %s\n%s", e.what(), Usage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "timgen: %s\n", e.what());
    return 1;
  }
}
