// Image files decoded into pixbufs by gdk-pixbuf's loaders, bounded before and while they decode:
// the size a file declares (every frame's, for a GIF) is checked before its pixels are, the
// loader is fed a piece at a time and stops being fed as soon as the size is refused or the
// caller gives up, and a file cut off before its end is an error, not a part-drawn image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "common/gobject_ref.hpp"

namespace shell::detail {

// The largest image decoded: 8192 pixels a side and 2048 × 2048 pixels in all (16 MiB of RGBA).
inline constexpr int MAX_IMAGE_SIDE = 8192;
inline constexpr std::int64_t MAX_IMAGE_PIXELS = std::int64_t(4) << 20;

enum class ImageFormat { png, jpeg, gif, bmp };

struct DecodeFailure {
  enum class Kind {
    unknown_format,  // not one of the formats taken
    too_large,       // a declared size is past the bounds
    failed,          // the loader refused the file, or the file ends early
    given_up,        // the caller gave up before it ended
  };
  Kind kind;
  std::string reason;  // the loader's message or the fault found (failed)
};

// Asked between the pieces fed to the loader: true once the caller no longer waits for the image.
using GivenUp = std::function<bool()>;

// Decodes `bytes`, known by their first bytes as one of `formats`, into its (first) image.
// `fed`, when given, tells how many bytes reached the loader.
std::expected<sys::Ref<GdkPixbuf>, DecodeFailure> decode_image(std::string_view bytes,
                                                               std::span<const ImageFormat> formats,
                                                               const GivenUp& given_up = {},
                                                               std::size_t* fed = nullptr);

}  // namespace shell::detail
