#include "screen_capture/png.hpp"

#include <png.h>

#include <csetjmp>
#include <string>

namespace screen_capture {
namespace {

struct Sink {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + length);
}

void flush_nothing(png_structp) {}

// libpng reports errors by calling this and then longjmp'ing out of the encoder; the text is
// kept for the caller.
void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  sink->error = message != nullptr ? message : "libpng error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The encoder and its header, freed on every way out (an error's longjmp lands in the frame
// that holds this, so it stays alive until that frame returns).
struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (png != nullptr) png_destroy_write_struct(&png, &info);
  }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("the image is empty"));
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(std::string("the image's pixel buffer does not match its size"));
  }
  Sink sink;
  Writer writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (writer.png == nullptr) return std::unexpected(std::string("cannot create the PNG writer"));
  writer.info = png_create_info_struct(writer.png);
  if (writer.info == nullptr) return std::unexpected(std::string("cannot create the PNG header"));
  png_structp png = writer.png;
  png_infop info = writer.info;
  // Nothing with a destructor comes to life between here and the longjmp targets below.
  if (setjmp(png_jmpbuf(png)) != 0)
    return std::unexpected(sink.error.empty() ? std::string("libpng error") : sink.error);
  png_set_write_fn(png, &sink, write_bytes, flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + y * stride));
  }
  png_write_end(png, nullptr);
  return std::move(sink.bytes);
}

}  // namespace screen_capture
