// timkit thumbnail -s SIZE IN OUT: the freedesktop thumbnailer's command. A
// PNG of the picture no larger than SIZE x SIZE, for file managers.
#include <CLI/CLI.hpp>

#include "rtl/FileWriter.h"
#include "decode/TimPicture.h"
#include "tools/timkit/Commands.h"
#include "image/Png.h"
#include "image/Thumbnail.h"

namespace timkit {

namespace {

struct TOptions {
  unsigned Size = 0;
  std::string In, Out;
};

int RunThumbnail(const TOptions& options) {
  TFailures failures;
  std::vector<std::uint8_t> png;
  const bool made = failures.Run(options.In, [&] {
    const rtl::TInputFile input(options.In, rtl::TInputFile::TAccept::Any);
    const rtl::TByteView bytes = input.Whole(decode::MaxTimFileBytes);
    png = image::EncodePng(image::MakeThumbnail({bytes.Data, bytes.Size}, options.Size), image::TPngContent::Thumbnail);
  });
  if (!made) return failures.Status();
  // Into OUT itself, not through a temporary: tumbler makes OUT, keeps it
  // open and reads the thumbnail through that descriptor. OUT is opened
  // only once the whole PNG is made, so a file that gets no thumbnail
  // leaves it as it was. Not synced: a thumbnail is a cache, made again
  // whenever it is missing.
  failures.Run(options.Out, [&] {
    rtl::TOutputFile out(options.Out, rtl::TOutputFile::TWay::InPlace, false);
    out.Write(png.data(), png.size());
    out.Commit();
  });
  return failures.Status();
}

}  // namespace

TCommandRun SetupThumbnailCommand(CLI::App* app) {
  auto options = std::make_shared<TOptions>();
  app->add_option("-s,--size", options->Size, "Largest width and height, in pixels")
      ->required()
      ->check(CLI::Range(1u, image::MaxThumbnailSize));
  app->add_option("IN", options->In, "TIM file")->required();
  app->add_option("OUT", options->Out, "PNG file to write")->required();
  return [options] { return RunThumbnail(*options); };
}

}  // namespace timkit
