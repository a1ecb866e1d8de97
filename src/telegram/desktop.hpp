// Whether Telegram Desktop keeps a data folder for this user, and whether it holds a session
// ("tdata/key_datas"). Only metadata is read; nothing is opened or changed. The data folders
// looked at, in this order: the user's data folder ($XDG_DATA_HOME, then ~/.local/share, each
// with "TelegramDesktop"), the snap's and the Flatpak's homes, the macOS client's folder; the
// first that holds a session is taken, else the first that exists; only when none exists, the
// macOS App Store client's container. Progress lines go to standard output.
#pragma once

#include <string_view>

#include "telegram/types.hpp"

namespace telegram::desktop {

types::TelegramDesktopInfo detect_telegram_desktop_impl();
types::TelegramDesktopInfo check_custom_telegram_path_impl(std::string_view path);

// The host name of Telegram Desktop's official download site, named in the answers' advice.
inline constexpr std::string_view DOWNLOAD_HOST = "desktop.telegram.org";

}  // namespace telegram::desktop
