// Image files decoded with gdk-pixbuf's loaders, bounded before and while they decode.
#include "shell/internal/image_decode.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace shell::detail {

namespace {

// A loader is fed this much at a time: between two pieces the decode looks whether it should go
// on. A piece is small enough that what one can make a loader do (rows inflated from highly
// compressed data, frames drawn) takes a moment at most.
constexpr std::size_t FEED_PIECE = 4096;

// A progressive JPEG's scans: gdk-pixbuf draws the whole image again after each of them, so
// many small scans are much work. Encoders write a dozen or so.
constexpr std::size_t MAX_JPEG_SCANS = 500;
constexpr std::string_view JPEG_SCAN_START = "\xff\xda";

struct FormatInfo {
  ImageFormat format;
  std::string_view magic;
  const char* loader;  // gdk-pixbuf's name of its loader
};
constexpr FormatInfo FORMAT_INFO[] = {
    {ImageFormat::png, "\x89PNG\r\n\x1a\n", "png"},
    {ImageFormat::jpeg, "\xff\xd8\xff", "jpeg"},
    {ImageFormat::gif, "GIF87a", "gif"},
    {ImageFormat::gif, "GIF89a", "gif"},
    {ImageFormat::bmp, "BM", "bmp"},
};

bool within_image_bounds(std::int64_t width, std::int64_t height) {
  return width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE && width * height <= MAX_IMAGE_PIXELS;
}

std::uint32_t big_endian32(std::string_view at) {
  return std::uint32_t(std::uint8_t(at[0])) << 24 | std::uint32_t(std::uint8_t(at[1])) << 16 |
         std::uint32_t(std::uint8_t(at[2])) << 8 | std::uint32_t(std::uint8_t(at[3]));
}

std::uint32_t little_endian16(std::string_view at) {
  return std::uint32_t(std::uint8_t(at[0])) | std::uint32_t(std::uint8_t(at[1])) << 8;
}

// libpng waits for more data when a file stops inside its image data, and gdk-pixbuf then gives
// the rows it has as the whole image: a PNG must hold its chunks whole up to its last (IEND).
std::optional<DecodeFailure> check_png_chunks(std::string_view bytes) {
  std::size_t at = 8;
  while (bytes.size() - at >= 12) {
    const std::uint32_t length = big_endian32(bytes.substr(at));
    if (length > 0x7fffffffu) return DecodeFailure{DecodeFailure::Kind::failed, "invalid PNG chunk length"};
    if (bytes.size() - at - 12 < length) break;
    if (bytes.substr(at + 4, 4) == "IEND") return std::nullopt;
    at += 12 + std::size_t(length);
  }
  return DecodeFailure{DecodeFailure::Kind::failed, "the PNG file is cut off before its end"};
}

// The loader knows a GIF's size from its screen alone and takes frames of any size, drawing
// each; of an animation only the first frame is shown. So the first frame's place and size are
// read here before any of it is fed, and the loader is given the file up to that frame's end
// and the trailer: the frames after it are never decoded, however many there are. What is not
// a GIF's block structure is left for the loader to refuse.
struct GifHead {
  std::optional<DecodeFailure> refused;
  // Where the first frame ends; none when the file ends before (the loader is given it all).
  std::optional<std::size_t> first_frame_end;
};
GifHead read_gif_head(std::string_view bytes) {
  const auto too_large = [] { return GifHead{DecodeFailure{DecodeFailure::Kind::too_large, {}}, {}}; };
  if (bytes.size() < 13) return {};
  if (!within_image_bounds(little_endian16(bytes.substr(6)), little_endian16(bytes.substr(8))))
    return too_large();
  const auto color_table = [](std::uint8_t flags) {
    return (flags & 0x80) != 0 ? std::size_t(3) << ((flags & 7) + 1) : 0;
  };
  std::size_t at = 13 + color_table(std::uint8_t(bytes[10]));
  // Skips a run of data sub-blocks; false when the file ends inside it.
  const auto skip_sub_blocks = [&] {
    while (at < bytes.size()) {
      const std::size_t length = std::uint8_t(bytes[at++]);
      if (length == 0) return true;
      at += length;
    }
    return false;
  };
  while (at < bytes.size()) {
    const char block = bytes[at++];
    if (block == 0x21) {  // an extension: its label, then its sub-blocks
      ++at;
      if (!skip_sub_blocks()) return {};
    } else if (block == 0x2c) {  // the first frame: left, top, width, height, flags
      if (bytes.size() - at < 9) return {};
      const std::int64_t right =
          std::int64_t(little_endian16(bytes.substr(at))) + little_endian16(bytes.substr(at + 4));
      const std::int64_t bottom =
          std::int64_t(little_endian16(bytes.substr(at + 2))) + little_endian16(bytes.substr(at + 6));
      if (!within_image_bounds(right, bottom)) return too_large();
      at += 9 + color_table(std::uint8_t(bytes[at + 8]));
      ++at;  // the LZW code size
      if (!skip_sub_blocks()) return {};
      return {std::nullopt, at};
    } else {  // the trailer, or what the loader refuses
      return {};
    }
  }
  return {};
}

// A scan starts with its marker, which image data never holds (a 0xff there is followed by
// 0x00 or a restart number); other segments may, which only counts a few scans too many.
std::optional<DecodeFailure> check_jpeg_scans(std::string_view bytes) {
  std::size_t scans = 0;
  for (auto at = bytes.find(JPEG_SCAN_START); at != std::string_view::npos;
       at = bytes.find(JPEG_SCAN_START, at + 2))
    if (++scans > MAX_JPEG_SCANS)
      return DecodeFailure{DecodeFailure::Kind::failed, fmt::format("more than {} scans", MAX_JPEG_SCANS)};
  return std::nullopt;
}

// Where the piece fed from `at` ends: within FEED_PIECE, and for a JPEG before the next scan,
// so that one piece makes its loader draw the image at most once.
std::size_t piece_end(std::string_view bytes, std::size_t at, ImageFormat format) {
  std::size_t end = std::min(bytes.size(), at + FEED_PIECE);
  if (format == ImageFormat::jpeg) end = std::min(end, bytes.find(JPEG_SCAN_START, at + 1));
  return end;
}

struct Feeding {
  bool oversized = false;
};

}  // namespace

std::expected<sys::Ref<GdkPixbuf>, DecodeFailure> decode_image(std::string_view bytes,
                                                               std::span<const ImageFormat> formats,
                                                               const GivenUp& given_up, std::size_t* fed) {
  if (fed != nullptr) *fed = 0;
  const FormatInfo* info = nullptr;
  for (const FormatInfo& f : FORMAT_INFO)
    if (bytes.starts_with(f.magic) && std::ranges::find(formats, f.format) != formats.end()) info = &f;
  if (info == nullptr) return std::unexpected(DecodeFailure{DecodeFailure::Kind::unknown_format, {}});

  std::optional<DecodeFailure> refused;
  // A GIF's first frame and the trailer after it: all of an animation that is shown.
  std::string gif_first_frame;
  if (info->format == ImageFormat::png) refused = check_png_chunks(bytes);
  if (info->format == ImageFormat::jpeg) refused = check_jpeg_scans(bytes);
  if (info->format == ImageFormat::gif) {
    auto head = read_gif_head(bytes);
    refused = std::move(head.refused);
    if (head.first_frame_end && *head.first_frame_end < bytes.size()) {
      gif_first_frame.assign(bytes.substr(0, *head.first_frame_end));
      gif_first_frame += '\x3b';
      bytes = gif_first_frame;
    }
  }
  if (refused) return std::unexpected(std::move(*refused));

  g_autoptr(GError) error = nullptr;
  GdkPixbufLoader* made = gdk_pixbuf_loader_new_with_type(info->loader, &error);
  if (made == nullptr) return std::unexpected(DecodeFailure{DecodeFailure::Kind::failed, error->message});
  const auto loader = sys::adopt(made);
  // The loader tells the size from the file's header; a size request of 0 × 0 then makes it
  // refuse the file (a smaller request would only scale what it still decodes whole).
  Feeding feeding;
  g_signal_connect(loader.get(), "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, int width, int height, gpointer data) {
                     if (!within_image_bounds(width, height)) {
                       static_cast<Feeding*>(data)->oversized = true;
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                     }
                   }),
                   &feeding);

  // Some loaders go on decoding what they were given after refusing its size (libpng inflates
  // every row of a piece): fed a piece at a time, the loader stops with the piece that told it.
  bool open = true;  // a loader that fails a write has closed itself
  bool stopped = false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (feeding.oversized || (given_up && given_up())) {
      stopped = true;
      break;
    }
    const std::size_t piece = piece_end(bytes, at, info->format) - at;
    const bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at), piece, &error);
    at += piece;
    if (fed != nullptr) *fed = at;
    if (!written) {
      open = false;
      break;
    }
  }
  if (open) {
    // A loader stopped half-way is closed all the same; what it says of the missing rest is not
    // the answer.
    g_autoptr(GError) closing = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &closing);
    if (!closed && !stopped && error == nullptr) error = static_cast<GError*>(g_steal_pointer(&closing));
  }
  if (feeding.oversized) return std::unexpected(DecodeFailure{DecodeFailure::Kind::too_large, {}});
  if (stopped) return std::unexpected(DecodeFailure{DecodeFailure::Kind::given_up, {}});
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (error != nullptr || pixbuf == nullptr)
    return std::unexpected(
        DecodeFailure{DecodeFailure::Kind::failed, error ? error->message : "unknown format"});
  return sys::retain(pixbuf);
}

}  // namespace shell::detail
