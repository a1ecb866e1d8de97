// Bodies of the page commands as the table calls them: each adapts the decoded arguments to
// the owning module's function and turns its result into the answer's JSON.
#pragma once

#include "commands/table.hpp"

namespace commands::bind {

// Token, pending usage, start-up metrics and application information.
Outcome save_token(const Context&, const Args&);
Outcome load_token(const Context&, const Args&);
Outcome delete_token(const Context&, const Args&);
Outcome get_host_os(const Context&, const Args&);
Outcome get_app_info(const Context&, const Args&);
Outcome read_pending_usage(const Context&, const Args&);
Outcome save_pending_usage(const Context&, const Args&);
Outcome read_startup_metrics(const Context&, const Args&);
Outcome clear_startup_metrics(const Context&, const Args&);
Outcome read_startup_timeline(const Context&, const Args&);

// Exit handshake and the local web server.
Outcome confirm_usage_flush(const Context&, const Args&);
Outcome get_server_status(const Context&, const Args&);
Outcome restart_server(const Context&, const Args&);

// Screen capture: the cancel has no body of its own and answers null.
Outcome cancel_screen_capture(const Context&, const Args&);

// Updater: installing the downloaded update, the relaunch-error record, and the three restart
// commands (`restart_for_update`, `restart_app`, `relaunch_app`), which share one body.
Outcome finish_update_download(const Context&, const Args&);
Outcome consume_relaunch_error(const Context&, const Args&);
Outcome request_relaunch(const Context&, const Args&);

// Sleep prevention, notifications, the meeting-call detector and printing.
Outcome get_power_status(const Context&, const Args&);
Outcome set_prevent_sleep(const Context&, const Args&);
Outcome send_notification(const Context&, const Args&);
Outcome get_meeting_call_detection_snapshot(const Context&, const Args&);
Outcome print_pdf_from_url(const Context&, const Args&);

}  // namespace commands::bind
