// The main window: built once by the setup hook, on the loading page copy, with the shell
// bridge script, the navigation guard and the download handler.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace shell_bridge {

// What the main window loads when its web process ended, and what it shows when that kept
// happening (see shell::WebviewOptions); unset: the shell's defaults.
struct Recovery {
  shell::ReloadHook reload_address;
  shell::ReloadsSpentHook on_reloads_spent;
};

// Builds the main window. Error: the shell's ("window not found" without a "main" definition).
std::expected<void, std::string> create_main_window(const shell::AppHandle& app, Recovery recovery = {});

// The file: URL of the bundle's own loading page (not the copy, which the navigation guard
// refuses once the local web server was reached); none when it is missing.
std::optional<std::string> loading_page_url(const shell::AppHandle& app);

// Where this process keeps its loading page copy: "tovrane_loading.html" in a private (0700)
// folder of its own ("tovrane-loading-" and a random part), made on first use inside the system
// temporary folder and held locked while it exists. The first use removes the folders that
// killed runs of this user left there.
std::filesystem::path loading_copy_path();

// Removes the loading page copy and its folder when this process made them and they are still
// there (the navigation guard removes them once the local web server has been reached). The
// exit clean-up calls it, so that a run that ends before the server answered leaves nothing
// behind. Any thread; more than one call is harmless.
void remove_loading_copy();

}  // namespace shell_bridge
