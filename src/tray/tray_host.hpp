// Whether a tray host shows the tray icon right now (false when there is no tray).
#pragma once

namespace tray {

bool tray_shown();

}  // namespace tray
