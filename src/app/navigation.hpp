// Navigation to the local web server: the navigation thread waits until the server answers,
// then points the main window and the meeting-recording overlay at it; the loading-status
// thread writes progress texts into the loading page meanwhile; a start-up error (or no answer
// in 300 s) is shown on the loading page in red.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell_bridge/shell_bridge.hpp"

namespace navigation {

// The local web server's address, "http://127.0.0.1:3415" (`app_context::APP_ORIGIN`).
std::string server_url();
// The overlay page: the server address + "/desktop/meeting-recording-overlay".
std::string overlay_url();

// Script that shows "Error: {message}" in red on the loading page, hides the spinner and shows
// the restart hint.
std::string startup_error_script(std::string_view message);

// Script that writes one progress text into the loading page's status element.
std::string loading_status_script(std::string_view text);

// Waits for the server and navigates (the body of the navigation thread).
void wait_and_navigate(const shell::AppHandle& app);

// What the main window does when its web process ended: loads its page again; while the local
// web server does not answer (`server_up` false), the loading page in place of a page of the
// server, and that page again once the server answers (the error after 300 s without an
// answer); when the process kept ending, the loading page with an error and the restart hint.
shell_bridge::Recovery main_window_recovery(const shell::AppHandle& app, std::function<bool()> server_up);

// The same for the meeting-recording overlay (its page, the loading page while the server does
// not answer, the loading page with the error when its process kept ending), set on the window
// the shell made.
void recover_overlay(const shell::AppHandle& app, std::function<bool()> server_up);

// Starts the navigation thread (guarded scope "wait_and_navigate thread"; its failure text
// becomes the start-up error). A thread that cannot be created is fatal.
void spawn_navigation_thread(const shell::AppHandle& app);

}  // namespace navigation
