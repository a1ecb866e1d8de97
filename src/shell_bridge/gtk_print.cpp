#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "common/gobject_ref.hpp"
#include "common/source_id.hpp"
#include "core/libpoppler.hpp"
#include "shell_bridge/print_dialog.hpp"

namespace shell_bridge {
namespace {

constexpr const char* MAIN_WINDOW = "main";
// The key under which the window shell labels its GTK windows.
constexpr const char* SHELL_LABEL_KEY = "shell-window-label";
constexpr const char* JOB_KEY = "tovrane-print-job";

// The document of the most recently opened dialog; each dialog holds its own reference too.
panic_guard::Mutex<sys::Ref<PopplerDocument>> LAST_DOCUMENT;

// The settings of the last print the user started (printer, file name and format, copies):
// the next dialog opens with them, so a printer chosen once stays chosen for the program's life.
// Main thread only.
sys::Ref<GtkPrintSettings>& LAST_SETTINGS = *new sys::Ref<GtkPrintSettings>;

// How long a print may take from the dialog's "Print" to the end of the job (drawing the pages
// and handing them to the printer or the file) before the pages are told it failed.
std::atomic<std::chrono::milliseconds> JOB_LIMIT{std::chrono::minutes(5)};

#ifdef TOVRANE_TEST_BUILD
panic_guard::Mutex<std::optional<std::filesystem::path>> EXPORT_DIR;
std::atomic<int> exported{0};
std::optional<std::filesystem::path> export_target() {
  auto dir = panic_guard::lock_recovered(EXPORT_DIR, "print export folder");
  if (!*dir) return std::nullopt;
  return **dir / fmt::format("print-{}.pdf", ++exported);
}
#else
constexpr std::optional<std::filesystem::path> export_target() {
  return std::nullopt;
}
#endif

// One print: the document (whose bytes it keeps) from the dialog to the end of the printing,
// and what the pages are told about it.
struct PrintJob {
  sys::Ref<PopplerDocument> document;
  shell::AppHandle app;
  GtkWindow* parent = nullptr;  // weak: cleared when the window goes
  sys::SourceId limit_timer;    // armed while the job runs
  bool reported = false;        // a failure was told to the pages
  bool ended = false;           // the operation's own reference was given back
};

void free_job(gpointer job) {
  auto* held = static_cast<PrintJob*>(job);
  if (held->parent != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(held->parent), reinterpret_cast<gpointer*>(&held->parent));
  held->limit_timer.reset();
  delete held;
}

PrintJob* new_job(sys::Ref<PopplerDocument> document, const shell::AppHandle& app, GtkWindow* parent) {
  auto* job = new PrintJob{std::move(document), app, parent};
  if (parent != nullptr)
    g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&job->parent));
  return job;
}

GtkWindow* main_gtk_window() {
  g_autoptr(GList) toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(item->data), SHELL_LABEL_KEY));
    if (label != nullptr && std::string_view(label) == MAIN_WINDOW) return GTK_WINDOW(item->data);
  }
  return nullptr;
}

// Each page scaled down to fit the printable area, never up.
void draw_page(GtkPrintOperation*, GtkPrintContext* context, gint page_nr, gpointer user_data) {
  (void)panic_guard::catch_unwind_guarded_str("print page", [&] {
    auto* job = static_cast<PrintJob*>(user_data);
    sys::Ref<PopplerPage> page(libpoppler::api().poppler_document_get_page(job->document.get(), page_nr));
    if (!page) return;
    double width = 0, height = 0;
    libpoppler::api().poppler_page_get_size(page.get(), &width, &height);
    cairo_t* cr = gtk_print_context_get_cairo_context(context);
    if (width > 0 && height > 0) {
      const double scale = std::min({1.0, gtk_print_context_get_width(context) / width,
                                     gtk_print_context_get_height(context) / height});
      cairo_scale(cr, scale, scale);
    }
    libpoppler::api().poppler_page_render_for_printing(page.get(), cr);
  });
}

sys::Ref<GtkPrintOperation> new_operation(PrintJob* job) {
  auto operation = sys::adopt(gtk_print_operation_new());
  gtk_print_operation_set_n_pages(operation.get(),
                                  libpoppler::api().poppler_document_get_n_pages(job->document.get()));
  gtk_print_operation_set_unit(operation.get(), GTK_UNIT_POINTS);
  g_object_set_data_full(G_OBJECT(operation.get()), JOB_KEY, job, free_job);
  g_signal_connect(operation.get(), "draw-page", G_CALLBACK(draw_page), job);
  return operation;
}

void report_failure(const std::string& text) {
  logging::get("shell_bridge")->warn("[shell_bridge] print dialog failed: {}", text);
}

// Tells the pages that this print failed; once per print.
void fail_job(PrintJob* job, const std::string& text) {
  if (job->reported) return;
  job->reported = true;
  report_failure(text);
  job->app.emit("shell-print-failed", text);
}

// The operation's error, for an operation known to have one.
std::string operation_error(GtkPrintOperation* operation) {
  g_autoptr(GError) error = nullptr;
  gtk_print_operation_get_error(operation, &error);
  return fmt::format("Failed to print: {}", error != nullptr && error->message != nullptr
                                                ? error->message
                                                : gtk_print_operation_get_status_string(operation));
}

// The print is over: the limit is disarmed and the reference that kept the operation for it
// is given back (from the main loop: the operation may be in the middle of a signal).
void end_job(PrintJob* job, GtkPrintOperation* operation) {
  job->limit_timer.reset();
  if (job->ended) return;
  job->ended = true;
  g_idle_add(
      +[](gpointer held) {
        g_object_unref(held);
        return G_SOURCE_REMOVE;
      },
      operation);
}

// The job runs from the dialog's "Print" until the operation reports it finished (written, or
// handed to the printer) or finished with an error; a job still running after the limit is
// told as failed and cancelled (which stops it while it draws its pages).
void on_status_changed(GtkPrintOperation* operation, gpointer user_data) {
  (void)panic_guard::catch_unwind_guarded_str("print status", [&] {
    auto* job = static_cast<PrintJob*>(user_data);
    const auto status = gtk_print_operation_get_status(operation);
    // A job cancelled by the limit ends so too, already told and without an error of its own.
    if (status == GTK_PRINT_STATUS_FINISHED_ABORTED && !job->reported)
      fail_job(job, operation_error(operation));
    if (gtk_print_operation_is_finished(operation)) return end_job(job, operation);
    if (status == GTK_PRINT_STATUS_INITIAL || job->limit_timer || job->reported || job->ended) return;
    const auto limit = JOB_LIMIT.load();
    job->limit_timer.reset(g_timeout_add(
        static_cast<guint>(limit.count()),
        +[](gpointer held) {
          (void)panic_guard::catch_unwind_guarded_str("print job limit", [&] {
            auto* operation = static_cast<GtkPrintOperation*>(held);
            auto* job = static_cast<PrintJob*>(g_object_get_data(G_OBJECT(operation), JOB_KEY));
            job->limit_timer.release();
            fail_job(job,
                     fmt::format("Failed to print: the job did not finish within {} s",
                                 std::chrono::duration_cast<std::chrono::seconds>(JOB_LIMIT.load()).count()));
            gtk_print_operation_cancel(operation);
          });
          return G_SOURCE_REMOVE;
        },
        operation));
  });
}

// "done" comes when the pages are drawn (or the dialog was cancelled, or the job could not be
// made); a job that goes on to the printer or the file ends with its status.
void on_done(GtkPrintOperation* operation, GtkPrintOperationResult result, gpointer user_data) {
  (void)panic_guard::catch_unwind_guarded_str("print done", [&] {
    auto* job = static_cast<PrintJob*>(user_data);
    if (result == GTK_PRINT_OPERATION_RESULT_APPLY) {
      if (GtkPrintSettings* settings = gtk_print_operation_get_print_settings(operation))
        LAST_SETTINGS = sys::adopt(gtk_print_settings_copy(settings));
    }
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR && !job->reported)
      fail_job(job, operation_error(operation));
    if (result != GTK_PRINT_OPERATION_RESULT_APPLY || gtk_print_operation_is_finished(operation) ||
        gtk_print_operation_get_status(operation) == GTK_PRINT_STATUS_INITIAL)
      end_job(job, operation);
  });
}

// GTK shows the operation's dialog modal, which would hold every window of the program; it is
// kept over the main window without holding it. It is the one modal print dialog there.
void release_print_dialog(GtkWindow* parent) {
  g_autoptr(GList) toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_PRINT_UNIX_DIALOG(window) && gtk_window_get_transient_for(window) == parent &&
        gtk_window_get_modal(window))
      gtk_window_set_modal(window, FALSE);
  }
}

std::expected<void, std::string> export_to(PrintJob* job, const std::filesystem::path& target) {
  const auto operation = new_operation(job);
  gtk_print_operation_set_export_filename(operation.get(), target.c_str());
  g_autoptr(GError) error = nullptr;
  const auto result =
      gtk_print_operation_run(operation.get(), GTK_PRINT_OPERATION_ACTION_EXPORT, job->parent, &error);
  const std::string text = error != nullptr && error->message != nullptr ? error->message : "";
  if (result == GTK_PRINT_OPERATION_RESULT_ERROR)
    return std::unexpected(fmt::format("Failed to export: {}", text));
  return {};
}

// Shows the operation's own dialog, which prints with the printer chosen there (an operation
// run without its dialog looks the printer up by name and, without a CUPS daemon, never finds
// it), and follows the print to its end.
std::expected<void, std::string> print_with_dialog(PrintJob* job) {
  GtkWindow* parent = job->parent;
  const auto owned = new_operation(job);
  GtkPrintOperation* operation = owned.get();
  gtk_print_operation_set_allow_async(operation, TRUE);
  if (LAST_SETTINGS) gtk_print_operation_set_print_settings(operation, LAST_SETTINGS.get());
  g_signal_connect(operation, "status-changed", G_CALLBACK(on_status_changed), job);
  g_signal_connect(operation, "done", G_CALLBACK(on_done), job);
  // Kept from here until the print is over (end_job gives it back).
  g_object_ref(operation);
  g_autoptr(GError) error = nullptr;
  const auto result =
      gtk_print_operation_run(operation, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, parent, &error);
  if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
    job->reported = true;  // told by the caller
    end_job(job, operation);
    return std::unexpected(fmt::format("Failed to open print dialog: {}",
                                       error != nullptr ? error->message : "the print operation failed"));
  }
  release_print_dialog(parent);
  return {};
}

}  // namespace

namespace gtk_print {

std::expected<void, std::string> run_print_sheet(const shell::AppHandle& app, const PdfBytes& bytes) {
  if (!app.window_exists(MAIN_WINDOW)) return std::unexpected(std::string("Main window not found"));
  GtkWindow* parent = main_gtk_window();
  if (parent == nullptr)
    return std::unexpected(std::string("Failed to get NSWindow: the main window has no GTK window"));
  // The bytes stay with the document: poppler reads them for as long as it lives.
  auto* keep = new PdfBytes(bytes);
  sys::Ref<GBytes> data(g_bytes_new_with_free_func(
      (*keep)->data(), (*keep)->size(), [](gpointer held) { delete static_cast<PdfBytes*>(held); }, keep));
  g_autoptr(GError) error = nullptr;
  sys::Ref<PopplerDocument> document(
      libpoppler::api().poppler_document_new_from_bytes(data.get(), nullptr, &error));
  if (!document) return std::unexpected(std::string("Failed to open PDF document"));
  {
    auto last = panic_guard::lock_recovered(LAST_DOCUMENT, "swap print document");
    *last = sys::retain(document.get());
  }
  PrintJob* job = new_job(std::move(document), app, parent);
  if (auto target = export_target()) return export_to(job, *target);

  return print_with_dialog(job);
}

}  // namespace gtk_print

std::expected<void, std::string> present_print_dialog(const shell::AppHandle& app, PdfBytes bytes) {
  app.run_on_main([app, bytes = std::move(bytes)] {
    auto shown = panic_guard::catch_unwind_result("present print dialog",
                                                  [&] { return gtk_print::run_print_sheet(app, bytes); });
    if (!shown) {
      report_failure(shown.error());
      app.emit("shell-print-failed", shown.error());
    }
  });
  return {};
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_print_export_dir(std::filesystem::path folder) {
  *panic_guard::lock_recovered(EXPORT_DIR, "print export folder") = std::move(folder);
}
void set_print_job_limit(std::chrono::milliseconds limit) {
  JOB_LIMIT = limit;
}
}  // namespace testing
#endif

}  // namespace shell_bridge
