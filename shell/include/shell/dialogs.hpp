// Message dialogs of the dialog plug-in: non-modal, so the window that asked keeps handling
// its page while the dialog is up. Any thread; the dialog is made on the main thread.
#pragma once

#include <string>

#include "shell/app.hpp"

namespace shell::dialogs {

enum class MessageKind { Info, Warning, Error };

// Shows a message dialog with an OK button, titled `title` (the product name when empty),
// above the window `parent` when it exists; it closes itself when answered.
void show_message(const AppHandle& app, const std::string& title, const std::string& text,
                  MessageKind kind = MessageKind::Info, const std::string& parent = "main");

}  // namespace shell::dialogs
