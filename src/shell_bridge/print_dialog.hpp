// Printing a downloaded PDF: the print dialog is scheduled on the main thread, parented to the
// main window and non-modal; each dialog (and the print it starts) keeps its own document
// alive until it is done, whatever later prints do. Failures after scheduling reach the pages
// only as `shell-print-failed`: a document that cannot be opened, a print that fails ("Failed
// to print: {}"), and one that has not finished 5 minutes after the dialog's "Print".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace shell_bridge {

using PdfBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Hands the dialog to the main thread and returns at once.
std::expected<void, std::string> present_print_dialog(const shell::AppHandle& app, PdfBytes bytes);

namespace gtk_print {
// Opens the document and shows the print dialog for it. Main thread.
std::expected<void, std::string> run_print_sheet(const shell::AppHandle& app, const PdfBytes& bytes);
}  // namespace gtk_print

#ifdef TOVRANE_TEST_BUILD
namespace testing {
// Instead of showing the dialog, print each document to "print-<n>.pdf" in `folder`.
void set_print_export_dir(std::filesystem::path folder);
// Replaces the 5 minutes a print may take.
void set_print_job_limit(std::chrono::milliseconds limit);
}  // namespace testing
#endif

}  // namespace shell_bridge
