// timkit info FILE...: what each TIM file holds and every anomaly in it.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <sstream>

#include "decode/TimPicture.h"
#include "tools/timkit/Commands.h"

namespace timkit {

namespace {

// Reads the layout of each named file as a TIM and reports its blocks, sizes, warnings and what
// follows it, as text or as JSON. Text is printed file by file, while JSON objects are gathered in
// one array and printed at the end, so that scripts get a single document. A file that cannot be
// read or is no TIM is noted by the failure collector and the loop goes on with the next; the exit
// status comes from that collector. A picture too large to convert is still described.
std::vector<const char*> WarningNames(const decode::TTimPicture& picture) {
  std::vector<const char*> names;
  // Count stands after the last warning, so the loop tests each value below it. PrintPicture walks
  // the same range, which keeps the names in both outputs the same.
  for (unsigned i = 0; i < static_cast<unsigned>(decode::TTimWarning::Count); ++i)
    if (picture.Has(static_cast<decode::TTimWarning>(i))) names.push_back(decode::TimWarningName(static_cast<decode::TTimWarning>(i)));
  return names;
}

// The length that the block's own width and height call for, to be set beside the length stated in
// its header.
std::uint64_t ExpectedLength(const decode::TTimBlock& block) { return decode::TimBlockBytes(block.W, block.H); }

// Both lengths are given without a verdict; a script finds a mismatch by comparing length with
// expected_length.
nlohmann::json BlockJson(const decode::TTimBlock& block) {
  return {{"offset", block.Offset}, {"length", block.Length}, {"expected_length", ExpectedLength(block)},
          {"x", block.X}, {"y", block.Y}, {"units_wide", block.W}, {"units_high", block.H}};
}

nlohmann::json PictureJson(const std::string& file, const decode::TTimReadResult& read,
                           const decode::TFollowing& following) {
  const decode::TTimPicture& p = read.Picture;
  // The keys are the same for each TIM: without a CLUT block, clut_block is null instead of
  // missing. The colour count is the block's width only if there is at least one palette, else 0.
  nlohmann::json j = {{"file", file},
                      {"mode", p.Mode},
                      {"mode_name", decode::ModeName(p.Mode)},
                      {"flags", p.Flags},
                      {"width", p.Width},
                      {"height", p.Height},
                      {"pixel_block", BlockJson(p.PixelBlock)},
                      {"clut_block", p.ClutBlock.Present ? BlockJson(p.ClutBlock) : nlohmann::json()},
                      {"palettes", p.PaletteCount()},
                      {"colours_per_palette", p.PaletteCount() ? p.ClutBlock.W : 0},
                      {"size", p.FileSize},
                      {"too_large", read.Status == decode::TTimStatus::TooLarge},
                      {"warnings", WarningNames(p)},
                      {"following", {{"bytes", following.Bytes}, {"tims", following.Tims}, {"rest", following.Rest}}}};
  return j;
}

void PrintBlock(std::ostream& out, const char* what, const decode::TTimBlock& block) {
  out << "  " << what << " at (" << block.X << ", " << block.Y << "), " << block.W << " x " << block.H
      << " units; block length " << block.Length;
  if (block.Length != ExpectedLength(block)) out << " (its size gives " << ExpectedLength(block) << ")";
  out << "\n";
}

void PrintPicture(std::ostream& out, const std::string& file, const decode::TTimReadResult& read,
                  const decode::TFollowing& following) {
  const decode::TTimPicture& p = read.Picture;
  out << file << ": " << decode::ModeName(p.Mode) << ", " << p.Width << " x " << p.Height << " pixels ("
      << p.PixelBlock.W << " x " << p.PixelBlock.H << " units), " << p.FileSize << " bytes\n";
  PrintBlock(out, "pixels", p.PixelBlock);
  if (p.ClutBlock.Present) {
    PrintBlock(out, "CLUT", p.ClutBlock);
    // A CLUT block may be present and still yield no palette. The test then prints "0 x 0" instead
    // of a width that no palette has.
    out << "  palettes: " << p.PaletteCount() << " x " << (p.PaletteCount() ? p.ClutBlock.W : 0) << " colours\n";
  }
  if (read.Status == decode::TTimStatus::TooLarge)
    out << "  too large to convert: at most " << decode::MaxPicturePixels << " pixels\n";
  for (unsigned i = 0; i < static_cast<unsigned>(decode::TTimWarning::Count); ++i) {
    auto w = static_cast<decode::TTimWarning>(i);
    if (p.Has(w)) out << "  warning: " << decode::TimWarningText(w) << " (" << decode::TimWarningName(w) << ")\n";
  }
  if (following.Bytes) out << "  after it: " << decode::FollowingText(following) << "\n";
}

}  // namespace

TCommandRun SetupInfoCommand(CLI::App* app) {
  struct TOptions {
    std::vector<std::string> Files;
    bool Json = false;
  };
  auto options = std::make_shared<TOptions>();
  app->add_option("FILE", options->Files, "TIM files")->required();
  app->add_flag("--json", options->Json, "One JSON array for scripts, an object a file");

  return [options] {
    TFailures failures;
    nlohmann::json all = nlohmann::json::array();
    for (const std::string& file : options->Files) {
      std::string error;
      const bool read = failures.Run(
          file,
          [&] {
            // The layout and the following data are both read through views of this vector, so it
            // has to live until the second of them is done.
            std::vector<std::uint8_t> bytes = rtl::ReadWholeFile(file, decode::MaxTimFileBytes);
            decode::TTimReadResult layout = decode::ReadTimLayout({bytes.data(), bytes.size()});
            // Only this status ends the file here; a picture that is too large goes on to be
            // described. The throw is caught by Run, which then returns false and leaves the
            // message in error.
            if (layout.Status == decode::TTimStatus::NotTim)
              throw rtl::EToolError(decode::TimStatusReason(layout));
            const decode::TFollowing following =
                decode::ReadFollowing({bytes.data(), bytes.size()}, layout.Picture);
            if (options->Json) all.push_back(PictureJson(file, layout, following));
            else PrintPicture(std::cout, file, layout, following);
          },
          &error);
      // A failed file gets an object too, so the array holds one entry per argument in the order
      // given. The push inside the lambda is its last step for JSON, so a file that failed before
      // it has no other entry.
      if (!read && options->Json) all.push_back({{"file", file}, {"error", error}});
    }
    if (options->Json) std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";  // file names need not be UTF-8
    return failures.Status();
  };
}

}  // namespace timkit
