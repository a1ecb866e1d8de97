// Images for pages: made from pixels, from an image file's bytes or from a path; read back as
// pixels and size. Bounded so that a page cannot make the program decode or hold a huge image.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include "shell/internal/image_decode.hpp"
#include "shell/internal/operation.hpp"
#include "resources.hpp"
#include "common/gobject_ref.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace image_ops {
namespace {

constexpr int MAX_SIDE = MAX_IMAGE_SIDE;
// 2048 × 2048: 16 MiB of pixels, as much as a file read gives a page at once.
constexpr std::int64_t MAX_PIXELS = MAX_IMAGE_PIXELS;
// An image file read from a path; one a page sends as numbers (four bytes of argument text a
// byte at most) is at most a quarter of that, within a call's argument bound.
constexpr std::size_t MAX_FILE_BYTES = 64u << 20;
constexpr std::size_t MAX_SENT_FILE_BYTES = 16u << 20;

std::string too_large() {
  return fmt::format("image larger than {} pixels a side or {} pixels in all", MAX_SIDE, MAX_PIXELS);
}

bool fits(std::int64_t width, std::int64_t height) {
  return width <= MAX_SIDE && height <= MAX_SIDE && width * height <= MAX_PIXELS;
}

// Pixels as 8-bit RGBA rows without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::string rgba;
};

std::expected<std::shared_ptr<Image>, std::string> from_pixbuf(GdkPixbuf* pixbuf) {
  auto image = std::make_shared<Image>();
  image->width = gdk_pixbuf_get_width(pixbuf);
  image->height = gdk_pixbuf_get_height(pixbuf);
  if (!fits(image->width, image->height)) return std::unexpected(too_large());
  const sys::Ref<GdkPixbuf> rgba = gdk_pixbuf_get_has_alpha(pixbuf)
                                       ? sys::retain(pixbuf)
                                       : sys::adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image->rgba.reserve(std::size_t(image->width) * image->height * 4);
  for (int row = 0; row < image->height; ++row)
    image->rgba.append(reinterpret_cast<const char*>(pixels) + std::size_t(row) * stride,
                       std::size_t(image->width) * 4);
  return image;
}

// The formats taken. Nothing else reaches a loader: a format that draws (SVG) or that a page
// need not send has no place here, whatever loaders the system has.
constexpr ImageFormat FORMATS[] = {ImageFormat::png, ImageFormat::jpeg, ImageFormat::gif, ImageFormat::bmp};

// Decodes with the size checked before any pixel is decoded. `responder` answered means the
// caller gave up waiting (the call ran past its deadline): the decode then stops.
std::expected<std::shared_ptr<Image>, std::string> decode(const std::string& bytes,
                                                          const Responder& responder) {
  std::size_t fed = 0;
  auto pixbuf = decode_image(
      bytes, FORMATS, [&responder] { return responder.answered(); }, &fed);
  if (pixbuf) return from_pixbuf(pixbuf->get());
  switch (pixbuf.error().kind) {
    case DecodeFailure::Kind::unknown_format:
      return std::unexpected(std::string("Failed to decode image: not a PNG, JPEG, GIF or BMP file"));
    case DecodeFailure::Kind::too_large:
      return std::unexpected(too_large());
    case DecodeFailure::Kind::given_up:
      g_message("an image decode was given up: its loader stopped after %zu of %zu bytes", fed, bytes.size());
      return std::unexpected(std::string("Failed to decode image: given up"));
    case DecodeFailure::Kind::failed:
      break;
  }
  return std::unexpected(fmt::format("Failed to decode image: {}", pixbuf.error().reason));
}

// Pixels are taken from the page's numbers, and images decoded, off the main thread; the image
// becomes the calling window's resource on the main thread.
using Made = std::expected<std::shared_ptr<Image>, std::string>;

OpResult make(OpCall& call) {
  const auto width = TRY(call.args.integer("width", 1, MAX_SIDE));
  const auto height = TRY(call.args.integer("height", 1, MAX_SIDE));
  if (!fits(width, height)) return std::unexpected(too_large());
  return add_resource_aside<Image>(call, [width, height, held = call.held_args]() -> Made {
    auto image = std::make_shared<Image>(
        Image{int(width), int(height), TRY(OpArgs(*held).bytes("rgba", std::size_t(MAX_PIXELS) * 4))});
    if (image->rgba.size() != std::size_t(width) * height * 4)
      return std::unexpected(std::string("invalid args: `rgba` must hold width × height × 4 bytes"));
    return image;
  });
}

OpResult from_bytes(OpCall& call) {
  return add_resource_aside<Image>(call, [held = call.held_args, responder = call.responder]() -> Made {
    return decode(TRY(OpArgs(*held).bytes("bytes", MAX_SENT_FILE_BYTES)), responder);
  });
}

OpResult from_path(OpCall& call) {
  const std::string path = TRY(call.args.path("path"));
  return add_resource_aside<Image>(call, [path, responder = call.responder]() -> Made {
    auto bytes = read_regular_file(path, MAX_FILE_BYTES);
    if (!bytes) return std::unexpected(fmt::format("Failed to read image: {}", bytes.error()));
    return decode(*bytes, responder);
  });
}

// The answer, up to 16 MiB of pixels as numbers, is written off the main thread.
OpResult rgba(OpCall& call) {
  const auto image = TRY(find_resource<Image>(call.core, call.window.config.label, TRY(call.args.rid())));
  return answer_aside(call, [image]() -> AsideResult { return bytes_text(image->rgba); });
}

OpResult size(OpCall& call) {
  const auto image = TRY(find_resource<Image>(call.core, call.window.config.label, TRY(call.args.rid())));
  return value(Json{{"width", image->width}, {"height", image->height}});
}

constexpr Operation OPERATIONS[] = {
    {"image|new", make, "rgba", std::size_t(MAX_PIXELS) * 4},
    {"image|from_bytes", from_bytes, "bytes", MAX_SENT_FILE_BYTES},
    {"image|from_path", from_path},
    {"image|rgba", rgba},
    {"image|size", size},
};

}  // namespace
}  // namespace image_ops

std::expected<std::shared_ptr<GdkPixbuf>, std::string> image_pixbuf(Core& core, const std::string& owner,
                                                                    std::uint32_t rid) {
  const auto image = TRY(find_resource<image_ops::Image>(core, owner, rid));
  // The pixbuf keeps the image's pixels alive for as long as it lives.
  const auto pixels = sys::adopt(g_bytes_new_with_free_func(
      image->rgba.data(), image->rgba.size(),
      [](gpointer held) { delete static_cast<std::shared_ptr<image_ops::Image>*>(held); },
      new std::shared_ptr<image_ops::Image>(image)));
  return std::shared_ptr<GdkPixbuf>(sys::adopt(gdk_pixbuf_new_from_bytes(
      pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, image->width, image->height, image->width * 4)));
}

std::span<const Operation> image_operations() {
  return image_ops::OPERATIONS;
}

std::expected<ImagePixels, std::string> image_pixels(Core& core, const std::string& owner,
                                                     std::uint32_t rid) {
  const auto image = TRY(find_resource<image_ops::Image>(core, owner, rid));
  return ImagePixels{image->width, image->height, image->rgba};
}

}  // namespace shell::detail
