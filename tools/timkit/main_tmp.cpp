// Stand-in entry until the timkit command table exists: timkit thumbnail -s SIZE IN OUT.
#include <spng.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/timkit/Thumbnail.h"

int main(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "thumbnail") || std::strcmp(argv[2], "-s")) {
    std::cerr << "usage: timkit thumbnail -s SIZE IN OUT\n";
    return 2;
  }
  unsigned size = std::strtoul(argv[3], nullptr, 10);
  FILE* in = std::fopen(argv[4], "rb");
  std::fseek(in, 0, SEEK_END);
  std::vector<std::uint8_t> bytes(std::ftell(in));
  std::fseek(in, 0, SEEK_SET);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
  std::fclose(in);
  decode::TRgbaImage thumb;
  std::string error = timkit::MakeThumbnail({bytes.data(), bytes.size()}, size, thumb);
  if (!error.empty()) {
    std::cerr << "timkit: " << argv[4] << ": " << error << "\n";
    return 1;
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  FILE* out = std::fopen(argv[5], "wb");
  spng_set_png_file(ctx, out);
  spng_ihdr ihdr{thumb.Width, thumb.Height, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
  spng_set_ihdr(ctx, &ihdr);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 3);
  int r = spng_encode_image(ctx, thumb.Pixels.data(), thumb.Pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  spng_ctx_free(ctx);
  std::fclose(out);
  return r ? 1 : 0;
}
