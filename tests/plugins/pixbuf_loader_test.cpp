// The gdk-pixbuf module as GTK programs use it: through gdk-pixbuf's own
// loading calls and the real gdk-pixbuf-thumbnailer, with
// GDK_PIXBUF_MODULE_FILE naming a cache made by gdk-pixbuf-query-loaders
// over the freshly built module and nothing else (the PNG and JPEG loaders
// are built into gdk-pixbuf).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "decode/TimFormat.h"
#include "tests/plugins/LoaderCases.h"

namespace {

using loadercases::TRgba;

struct TUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using TPixbuf = std::unique_ptr<GdkPixbuf, TUnref>;
using TLoader = std::unique_ptr<GdkPixbufLoader, TUnref>;

struct TLoadResult {
  TPixbuf Pixbuf;
  std::string Error;  // empty when loaded
  GQuark Domain = 0;
  int Code = -1;
};

TLoadResult LoadFile(const std::string& path) {
  GError* error = nullptr;
  TLoadResult result{TPixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error)), {}, 0};
  if (error) {
    result.Error = error->message;
    result.Domain = error->domain;
    result.Code = error->code;
    g_error_free(error);
  }
  return result;
}

TRgba PixelAt(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                    x * gdk_pixbuf_get_n_channels(pixbuf);
  return {p[0], p[1], p[2], static_cast<std::uint8_t>(gdk_pixbuf_get_has_alpha(pixbuf) ? p[3] : 255)};
}

std::string Sample(const char* name) { return std::string(MORVIK_SAMPLES) + "/" + name; }

class PixbufPictures : public ::testing::TestWithParam<loadercases::TPictureCase> {};

TEST_P(PixbufPictures, EveryPixelAsTheConsoleHasIt) {
  const auto& c = GetParam();
  testutil::TTempFolder dir;
  std::string path = dir.Write("picture.tim", loadercases::Encode(c));

  TLoadResult loaded = LoadFile(path);
  ASSERT_TRUE(loaded.Pixbuf) << loaded.Error;
  GdkPixbuf* pixbuf = loaded.Pixbuf.get();
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), c.Width);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), c.Height);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  for (int y = 0; y < c.Height; ++y)
    for (int x = 0; x < c.Width; ++x) EXPECT_EQ(PixelAt(pixbuf, x, y), c.Expected[y * c.Width + x]) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Modes, PixbufPictures, ::testing::ValuesIn(loadercases::PictureCases()), testutil::TCaseName());

// The committed test cards, each through gdk_pixbuf_new_from_file and through
// a GdkPixbufLoader fed one byte at a time, as a viewer reading a slow
// stream does: the same picture either way.
TEST(PixbufSamples, CardsWholeAndByteByByte) {
  for (const timgen::TSample& sample : timgen::Samples()) {
    SCOPED_TRACE(sample.FileName);
    std::string path = Sample(sample.FileName);
    TLoadResult loaded = LoadFile(path);
    ASSERT_TRUE(loaded.Pixbuf) << loaded.Error;
    GdkPixbuf* whole = loaded.Pixbuf.get();
    ASSERT_EQ(gdk_pixbuf_get_width(whole), sample.Options.Width);
    ASSERT_EQ(gdk_pixbuf_get_height(whole), sample.Options.Height);
    int wrong = 0;
    for (int y = 0; y < sample.Options.Height; ++y)
      for (int x = 0; x < sample.Options.Width; ++x)
        wrong += !loadercases::CardMatches(sample.Options, x, y, PixelAt(whole, x, y));
    EXPECT_EQ(wrong, 0);

    std::vector<std::uint8_t> bytes = testutil::ReadAll(path);
    TLoader loader(gdk_pixbuf_loader_new());
    for (std::uint8_t byte : bytes) ASSERT_TRUE(gdk_pixbuf_loader_write(loader.get(), &byte, 1, nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader.get(), nullptr));
    GdkPixbuf* streamed = gdk_pixbuf_loader_get_pixbuf(loader.get());
    ASSERT_TRUE(streamed);
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader.get());
    ASSERT_TRUE(format);
    EXPECT_STREQ(gdk_pixbuf_format_get_name(format), "tim");
    ASSERT_EQ(gdk_pixbuf_get_byte_length(streamed), gdk_pixbuf_get_byte_length(whole));
    EXPECT_EQ(0, memcmp(gdk_pixbuf_read_pixels(streamed), gdk_pixbuf_read_pixels(whole), gdk_pixbuf_get_byte_length(whole)));
  }
}

// File managers and eog ask for the size and format before they load.
TEST(PixbufFormat, FileInfoAndRegistration) {
  gint width = 0, height = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(Sample("card4.tim").c_str(), &width, &height);
  ASSERT_TRUE(format);
  EXPECT_STREQ(gdk_pixbuf_format_get_name(format), "tim");
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);

  gchar** mimeTypes = gdk_pixbuf_format_get_mime_types(format);
  ASSERT_TRUE(mimeTypes && mimeTypes[0]);
  EXPECT_STREQ(mimeTypes[0], "image/x-sony-tim");
  g_strfreev(mimeTypes);
  EXPECT_FALSE(gdk_pixbuf_format_is_writable(format));
}

class PixbufHostile : public ::testing::TestWithParam<loadercases::THostileCase> {};

TEST_P(PixbufHostile, RefusedWithItsOwnError) {
  const loadercases::THostileCase& c = GetParam();
  testutil::TTempFolder dir;
  TLoadResult loaded = LoadFile(dir.Write("hostile.tim", c.Bytes));
  EXPECT_FALSE(loaded.Pixbuf);
  EXPECT_EQ(loaded.Domain, GDK_PIXBUF_ERROR);
  // gdk-pixbuf puts "Failed to load image “FILE”" before the module's words.
  const std::string words = std::string(": ") + c.Message;
  EXPECT_TRUE(loaded.Error.size() > words.size() &&
              loaded.Error.compare(loaded.Error.size() - words.size(), words.size(), words) == 0)
      << loaded.Error;
  // A picture too large is one the host has no memory for, not a damaged file.
  EXPECT_EQ(loaded.Code, c.TooLarge ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY : GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
}

INSTANTIATE_TEST_SUITE_P(Files, PixbufHostile, ::testing::ValuesIn(loadercases::HostileCases()), testutil::TCaseName());

// Every input that ever broke a reader of ours: a picture or an error, and the
// process goes on.
TEST(PixbufHostile, FuzzRegressionsSurvive) {
  std::vector<std::string> files = loadercases::RegressionFiles();
  EXPECT_FALSE(files.empty());
  for (const std::string& path : files) {
    TLoadResult loaded = LoadFile(path);
    EXPECT_TRUE(loaded.Pixbuf || !loaded.Error.empty()) << path;
  }
}

// A stream that keeps coming after a CLUT header claiming 8 GiB of colours:
// refused once it passes what a TIM picture can take, not held to the end.
TEST(PixbufHostile, EndlessStreamStopsAtTheCap) {
  TLoader loader(gdk_pixbuf_loader_new_with_type("tim", nullptr));
  ASSERT_TRUE(loader);
  std::vector<std::uint8_t> head = loadercases::WithBlock(loadercases::Header(9), 0xFFFFFFFF, 65535, 65535);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader.get(), head.data(), head.size(), nullptr));
  std::vector<std::uint8_t> chunk(std::size_t{1} << 20, 0x11);
  GError* error = nullptr;
  int chunks = 0;
  while (chunks < 200 && gdk_pixbuf_loader_write(loader.get(), chunk.data(), chunk.size(), &error)) ++chunks;
  ASSERT_TRUE(error);
  EXPECT_LE(chunks, static_cast<int>(decode::MaxTimFileBytes >> 20) + 1);
  EXPECT_NE(std::string(error->message).find("too large"), std::string::npos) << error->message;
  g_error_free(error);
}

// Bytes of another format handed to our module by name.
TEST(PixbufHostile, NotATimWhenAskedByName) {
  TLoader loader(gdk_pixbuf_loader_new_with_type("tim", nullptr));
  ASSERT_TRUE(loader);
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  GError* error = nullptr;
  bool accepted = gdk_pixbuf_loader_write(loader.get(), png, sizeof png, &error) &&
                  gdk_pixbuf_loader_close(loader.get(), &error);
  EXPECT_FALSE(accepted);
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->message, "Not a TIM file");
  g_error_free(error);
}

// The real gdk-pixbuf-thumbnailer, as GNOME's thumbnail factory runs it.
struct TThumbnailCase : testutil::TNamedCase {
  const char* Sample;
  int Size;
  int Width, Height;  // of the thumbnail
};

class PixbufThumbnailer : public ::testing::TestWithParam<TThumbnailCase> {};

TEST_P(PixbufThumbnailer, WritesThePicture) {
  const auto& c = GetParam();
  testutil::TTempFolder dir;
  std::string out = dir.Path("thumbnail.png");
  std::string command = std::string("'") + GDK_PIXBUF_THUMBNAILER + "' -s " + std::to_string(c.Size) + " '" +
                        Sample(c.Sample) + "' '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  TLoadResult thumbnail = LoadFile(out);
  ASSERT_TRUE(thumbnail.Pixbuf) << thumbnail.Error;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(out.c_str(), nullptr, nullptr);
  ASSERT_TRUE(format);
  EXPECT_STREQ(gdk_pixbuf_format_get_name(format), "png");
  ASSERT_EQ(gdk_pixbuf_get_width(thumbnail.Pixbuf.get()), c.Width);
  ASSERT_EQ(gdk_pixbuf_get_height(thumbnail.Pixbuf.get()), c.Height);
  // At the picture's own size, its own pixels.
  const timgen::TCardOptions& card = loadercases::Card(c.Sample);
  if (c.Width == card.Width) {
    int wrong = 0;
    for (int y = 0; y < c.Height; ++y)
      for (int x = 0; x < c.Width; ++x)
        wrong += !loadercases::CardMatches(card, x, y, PixelAt(thumbnail.Pixbuf.get(), x, y));
    EXPECT_EQ(wrong, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PixbufThumbnailer,
                         ::testing::Values(TThumbnailCase{{"own_size_15_bit"}, "card15.tim", 96, 96, 64},
                                           TThumbnailCase{{"own_size_4_bit"}, "card4.tim", 64, 64, 48},
                                           TThumbnailCase{{"smaller_8_bit"}, "card8.tim", 32, 32, 21},
                                           TThumbnailCase{{"larger_24_bit"}, "card24.tim", 128, 128, 95}),
                         testutil::TCaseName());

TEST(PixbufThumbnailer, HostileFileFailsWithoutOutput) {
  testutil::TTempFolder dir;
  std::string in = dir.Write("huge.tim", loadercases::HostileCases()[0].Bytes);
  std::string out = dir.Path("thumbnail.png");
  std::string command = std::string("'") + GDK_PIXBUF_THUMBNAILER + "' -s 128 '" + in + "' '" + out + "' 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace

int main(int argc, char** argv) {
  // Before gdk-pixbuf reads its module list and GIO its MIME database,
  // which each does once.
  setenv("GDK_PIXBUF_MODULE_FILE", MORVIK_PIXBUF_CACHE, 1);
  loadercases::UseOwnMimeDatabase();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
