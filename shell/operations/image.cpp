// Images for pages: made from pixels, from an image file's bytes or from a path; read back as
// pixels and size. Bounded so that a page cannot make the program decode or hold a huge image.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "resources.hpp"
#include "shell/gobject_ref.hpp"
#include "shell/try.hpp"

namespace shell::detail {
namespace {

constexpr int MAX_SIDE = 8192;
constexpr std::size_t MAX_FILE_BYTES = 64u << 20;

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
  if (image->width > MAX_SIDE || image->height > MAX_SIDE)
    return std::unexpected(fmt::format("image larger than {} pixels a side", MAX_SIDE));
  const Ref<GdkPixbuf> rgba =
      gdk_pixbuf_get_has_alpha(pixbuf) ? retain(pixbuf) : adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image->rgba.reserve(std::size_t(image->width) * image->height * 4);
  for (int row = 0; row < image->height; ++row)
    image->rgba.append(reinterpret_cast<const char*>(pixels) + std::size_t(row) * stride,
                       std::size_t(image->width) * 4);
  return image;
}

// Decodes with a size check before the pixels are made: the loader tells the size first.
std::expected<std::shared_ptr<Image>, std::string> decode(const std::string& bytes) {
  const auto loader = adopt(gdk_pixbuf_loader_new());
  bool too_large = false;
  g_signal_connect(loader.get(), "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer flag) {
                     if (w > MAX_SIDE || h > MAX_SIDE) {
                       *static_cast<bool*>(flag) = true;
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &too_large);
  g_autoptr(GError) error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                               bytes.size(), &error);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  if (too_large) return std::unexpected(fmt::format("image larger than {} pixels a side", MAX_SIDE));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!written || !closed || pixbuf == nullptr)
    return std::unexpected(
        fmt::format("Failed to decode image: {}", error ? error->message : "unknown format"));
  return from_pixbuf(pixbuf);
}

OpResult rid_of(OpCall& call, std::shared_ptr<Image> image) {
  return value(TRY(add_resource(call.core, call.window.config.label, std::move(image))));
}

OpResult make(OpCall& call) {
  const auto width = TRY(call.args.integer("width", 1, MAX_SIDE));
  const auto height = TRY(call.args.integer("height", 1, MAX_SIDE));
  auto image = std::make_shared<Image>(
      Image{int(width), int(height), TRY(call.args.bytes("rgba", std::size_t(MAX_SIDE) * MAX_SIDE * 4))});
  if (image->rgba.size() != std::size_t(width) * height * 4)
    return std::unexpected(std::string("invalid args: `rgba` must hold width × height × 4 bytes"));
  return rid_of(call, std::move(image));
}

OpResult from_bytes(OpCall& call) {
  return rid_of(call, TRY(decode(TRY(call.args.bytes("bytes", MAX_FILE_BYTES)))));
}

OpResult from_path(OpCall& call) {
  const std::string path = TRY(call.args.text("path"));
  auto bytes = read_regular_file(path, MAX_FILE_BYTES);
  if (!bytes) return std::unexpected(fmt::format("Failed to read image: {}", bytes.error()));
  return rid_of(call, TRY(decode(*bytes)));
}

OpResult rgba(OpCall& call) {
  const auto image = TRY(find_resource<Image>(call.core, call.window.config.label, TRY(call.args.rid())));
  Json bytes = Json::array();
  for (const unsigned char b : image->rgba) bytes.push_back(b);
  return value(std::move(bytes));
}

OpResult size(OpCall& call) {
  const auto image = TRY(find_resource<Image>(call.core, call.window.config.label, TRY(call.args.rid())));
  return value(Json{{"width", image->width}, {"height", image->height}});
}

constexpr Operation OPERATIONS[] = {
    {"image|new", make},
    {"image|from_bytes", from_bytes},
    {"image|from_path", from_path},
    {"image|rgba", rgba},
    {"image|size", size},
};

}  // namespace

std::expected<std::shared_ptr<GdkPixbuf>, std::string> image_pixbuf(Core& core, const std::string& owner,
                                                                    std::uint32_t rid) {
  const auto image = TRY(find_resource<Image>(core, owner, rid));
  // The pixbuf keeps the image's pixels alive for as long as it lives.
  const auto pixels = adopt(g_bytes_new_with_free_func(
      image->rgba.data(), image->rgba.size(),
      [](gpointer held) { delete static_cast<std::shared_ptr<Image>*>(held); },
      new std::shared_ptr<Image>(image)));
  return std::shared_ptr<GdkPixbuf>(adopt(gdk_pixbuf_new_from_bytes(
      pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, image->width, image->height, image->width * 4)));
}

std::span<const Operation> image_operations() {
  return OPERATIONS;
}

std::expected<ImagePixels, std::string> image_pixels(Core& core, const std::string& owner,
                                                     std::uint32_t rid) {
  const auto image = TRY(find_resource<Image>(core, owner, rid));
  return ImagePixels{image->width, image->height, image->rgba};
}

}  // namespace shell::detail
