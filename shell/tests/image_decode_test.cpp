// Image decoding bounded before and while it decodes: sizes (a GIF's first frame) judged before
// pixels, a loader no longer fed once it refused the size or its caller gave up, and a file cut
// off before its end refused. Files are made here, with libpng and by hand.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shell/internal/image_decode.hpp"

namespace {

using shell::detail::decode_image;
using shell::detail::DecodeFailure;
using shell::detail::ImageFormat;

constexpr std::array ALL_FORMATS = {ImageFormat::png, ImageFormat::jpeg, ImageFormat::gif, ImageFormat::bmp};

std::string le16(unsigned v) {
  return {char(v & 0xff), char(v >> 8)};
}

// A PNG of `width` × `height` RGB pixels whose rows `row` fills, at zlib level `level`; only its
// first `rows` rows when given.
template <class Row>
std::string png(int width, int height, int level, Row row, int rows = -1) {
  std::string out;
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(writer);
  png_set_write_fn(
      writer, &out,
      [](png_structp w, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(w))->append(reinterpret_cast<const char*>(data), length);
      },
      [](png_structp) {});
  png_set_compression_level(writer, level);
  png_set_IHDR(writer, info, std::uint32_t(width), std::uint32_t(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer, info);
  std::vector<unsigned char> bytes(std::size_t(width) * 3);
  for (int y = 0; y < (rows < 0 ? height : rows); ++y) {
    row(bytes);
    png_write_row(writer, bytes.data());
  }
  if (rows >= 0) png_write_flush(writer);
  png_write_end(writer, info);
  png_destroy_write_struct(&writer, &info);
  return out;
}

std::string noise_png(int side, int level) {
  std::mt19937 random(7);
  return png(side, side, level, [&](std::vector<unsigned char>& row) {
    for (auto& b : row) b = static_cast<unsigned char>(random());
  });
}

// A 16000 × 16000 PNG, small on disk: a valid header and its first 1500 rows, of zeros, in image
// data chunks of 8 KiB (what a loader that goes on inflates), then its end.
std::string huge_png() {
  return png(
      16000, 16000, 9, [](std::vector<unsigned char>& row) { std::ranges::fill(row, 0); }, 1500);
}

// A GIF of a `screen` × `screen` screen with one frame per (left, top, width, height); each
// frame's data is one pixel's worth, whatever the size it declares.
std::string gif(unsigned screen, const std::vector<std::array<unsigned, 4>>& frames) {
  std::string out =
      "GIF89a" + le16(screen) + le16(screen) + std::string("\x80\x00\x00\xff\xff\xff\x00\x00\x00", 9);
  for (const auto& [left, top, width, height] : frames)
    out += "," + le16(left) + le16(top) + le16(width) + le16(height) +
           std::string("\x00\x02\x02\x44\x01\x00", 6);
  return out + ";";
}

// A JPEG of `side` × `side` pixels, as gdk-pixbuf saves it; with its scan (from its marker to the
// image's end) `scans` times.
std::string jpeg(int side, int scans = 1) {
  const sys::Ref<GdkPixbuf> pixbuf = sys::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side));
  gdk_pixbuf_fill(pixbuf.get(), 0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "jpeg", nullptr, nullptr));
  const std::string once(buffer, size);
  g_free(buffer);
  const auto scan = once.find("\xff\xda");
  const auto end = once.rfind("\xff\xd9");
  std::string out = once.substr(0, end);
  for (int i = 1; i < scans; ++i) out += once.substr(scan, end - scan);
  return out + once.substr(end);
}

DecodeFailure::Kind failure_of(const std::string& bytes, std::size_t* fed = nullptr) {
  auto decoded = decode_image(bytes, ALL_FORMATS, {}, fed);
  EXPECT_FALSE(decoded) << "decoded as " << gdk_pixbuf_get_width(decoded->get()) << " × "
                        << gdk_pixbuf_get_height(decoded->get());
  return decoded ? DecodeFailure::Kind::unknown_format : decoded.error().kind;
}

TEST(ImageDecode, TheFormatsTakenDecode) {
  const std::string small = noise_png(64, 1);
  auto decoded = decode_image(small, ALL_FORMATS);
  ASSERT_TRUE(decoded) << decoded.error().reason;
  EXPECT_EQ(gdk_pixbuf_get_width(decoded->get()), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(decoded->get()), 64);
  auto photo = decode_image(jpeg(24), ALL_FORMATS);
  ASSERT_TRUE(photo) << photo.error().reason;
  EXPECT_EQ(gdk_pixbuf_get_width(photo->get()), 24);
  auto frame = decode_image(gif(16, {{0, 0, 16, 16}, {4, 4, 8, 8}}), ALL_FORMATS);
  ASSERT_TRUE(frame) << frame.error().reason;
  EXPECT_EQ(gdk_pixbuf_get_width(frame->get()), 16);
  EXPECT_EQ(failure_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), DecodeFailure::Kind::unknown_format);
  EXPECT_EQ(failure_of(std::string("\xff\xd8\xff\xe0", 4) + std::string(20000, 'x')),
            DecodeFailure::Kind::failed);
  constexpr std::array PNG_ONLY = {ImageFormat::png};
  EXPECT_FALSE(decode_image(gif(16, {{0, 0, 16, 16}}), PNG_ONLY));
}

// The loader refuses the size with the piece that told it; the rows after it never reach it.
TEST(ImageDecode, AHugePngIsNotFedPastItsHeader) {
  const std::string huge = huge_png();
  ASSERT_GT(huge.size(), 64u * 1024);
  std::size_t fed = 0;
  EXPECT_EQ(failure_of(huge, &fed), DecodeFailure::Kind::too_large);
  EXPECT_GT(fed, 0u);
  EXPECT_LE(fed, 8u * 1024) << "of " << huge.size() << " bytes";
}

// A GIF's screen and first frame are judged before any of it is fed; of an animation only the
// first frame is shown, so the frames after it never reach the loader.
TEST(ImageDecode, AGifIsJudgedAndDecodedByItsFirstFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    DecodeFailure::Kind kind;
  };
  const Case cases[] = {
      {"one huge frame", gif(16, {{0, 0, 16000, 16000}}), DecodeFailure::Kind::too_large},
      {"a frame past a side", gif(16, {{8190, 0, 16, 16}}), DecodeFailure::Kind::too_large},
      {"a huge screen", gif(16000, {{0, 0, 1, 1}}), DecodeFailure::Kind::too_large},
  };
  for (const Case& c : cases) {
    std::size_t fed = 1;
    EXPECT_EQ(failure_of(c.bytes, &fed), c.kind) << c.name;
    EXPECT_EQ(fed, 0u) << c.name << ": the loader was fed";
  }
  const std::string first = gif(2048, {{0, 0, 2048, 2048}});
  const std::vector<std::array<unsigned, 4>> many(5000, {0, 0, 2048, 2048});
  const std::vector<std::array<unsigned, 4>> huge_second = {{0, 0, 16, 16}, {0, 0, 4096, 4096}};
  for (const auto& [name, bytes] : {std::pair{"a long animation", gif(2048, many)},
                                    std::pair{"a huge second frame", gif(16, huge_second)}}) {
    std::size_t fed = 0;
    auto decoded = decode_image(bytes, ALL_FORMATS, {}, &fed);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().reason;
    EXPECT_EQ(gdk_pixbuf_get_width(decoded->get()), name == std::string("a long animation") ? 2048 : 16);
    EXPECT_EQ(fed, first.size()) << name << ": fed past the first frame";
  }
}

// A JPEG of many scans makes its loader draw the whole image again after each: refused by their
// number before any of it is fed.
TEST(ImageDecode, AJpegOfManyScansIsRefused) {
  std::size_t fed = 1;
  EXPECT_EQ(failure_of(jpeg(24, 501), &fed), DecodeFailure::Kind::failed);
  EXPECT_EQ(fed, 0u);
}

// A PNG that ends inside its image data is an error, not the rows it holds.
TEST(ImageDecode, APngCutOffIsAnError) {
  const std::string whole = noise_png(64, 0);
  const auto idat = whole.find("IDAT");
  for (const std::size_t cut : {idat + 200, whole.size() / 2, whole.size() - 13}) {
    auto decoded = decode_image(whole.substr(0, cut), ALL_FORMATS);
    ASSERT_FALSE(decoded) << "cut at " << cut << " of " << whole.size();
    EXPECT_EQ(decoded.error().kind, DecodeFailure::Kind::failed);
  }
  EXPECT_TRUE(decode_image(whole, ALL_FORMATS));
}

// A noise image of `side` × `side` pixels saved by gdk-pixbuf as `type`.
std::string saved_noise(int side, const char* type) {
  const sys::Ref<GdkPixbuf> pixbuf = sys::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side));
  std::mt19937 random(7);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  for (std::size_t i = 0; i < std::size_t(gdk_pixbuf_get_rowstride(pixbuf.get())) * side; ++i)
    pixels[i] = static_cast<guchar>(random());
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, type, nullptr, nullptr));
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// A decode whose caller gave up stops at the next piece, on the thread that runs it, whatever
// the loader.
TEST(ImageDecode, AGivenUpDecodeEnds) {
  for (const char* type : {"png", "jpeg", "bmp"}) {
    const std::string large = saved_noise(2048, type);
    std::atomic<int> asked = 0;
    std::atomic<std::size_t> fed_in_all = 0;
    std::expected<sys::Ref<GdkPixbuf>, DecodeFailure> result = std::unexpected(DecodeFailure{});
    std::thread decoding([&] {
      std::size_t fed = 0;
      result = decode_image(
          large, ALL_FORMATS, [&] { return ++asked > 3; }, &fed);
      fed_in_all = fed;
    });
    decoding.join();
    ASSERT_FALSE(result) << type;
    EXPECT_EQ(result.error().kind, DecodeFailure::Kind::given_up) << type;
    EXPECT_EQ(asked.load(), 4) << type;
    EXPECT_LT(fed_in_all.load(), large.size() / 100) << type;
  }
}

}  // namespace
