/*
 * Prints a PDF held in memory through a GTK print dialog, with poppler drawing each page onto
 * cairo. present_print_dialog hands the work to the main thread, where run_print_sheet opens the
 * document and wraps it in a PrintJob. Ownership of that job then moves along: the dialog holds it
 * as object data, on_dialog_response takes it from there, and the print operation keeps it until
 * the operation itself is destroyed. In test builds with an export folder set, the dialog is
 * skipped and a PDF file is written.
 */
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <poppler.h>

#include <atomic>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "printing/print_dialog.hpp"
#include "shell/gobject_ref.hpp"

namespace shell_bridge {
namespace {

constexpr const char* MAIN_WINDOW = "main";
// The key under which the window shell labels its GTK windows.
constexpr const char* SHELL_LABEL_KEY = "shell-window-label";
// The job hangs under this key first on the dialog and later on the print operation; these are
// separate objects, so the entries do not clash.
constexpr const char* JOB_KEY = "tovrane-print-job";

// The document of the most recently opened dialog; each dialog holds its own reference too.
panic_guard::Mutex<shell::Ref<PopplerDocument>> LAST_DOCUMENT;

#ifdef TOVRANE_TEST_BUILD
panic_guard::Mutex<std::optional<std::filesystem::path>> EXPORT_DIR;
std::atomic<int> exported{0};
// Counts up per export, so the first two files are print-1.pdf and print-2.pdf; without a folder
// the counter stays put and the dialog is used.
std::optional<std::filesystem::path> export_target() {
  auto dir = panic_guard::lock_recovered(EXPORT_DIR, "print export folder");
  if (!*dir) return std::nullopt;
  return **dir / fmt::format("print-{}.pdf", ++exported);
}
#else
// Outside test builds there is no target, so run_print_sheet always goes on to the dialog.
constexpr std::optional<std::filesystem::path> export_target() {
  return std::nullopt;
}
#endif

// One print: the document (whose bytes it keeps) from the dialog to the end of the printing.
struct PrintJob {
  shell::Ref<PopplerDocument> document;
  GtkWindow* parent = nullptr;  // weak: cleared when the window goes
};

// The weak pointer is removed before the delete, or GTK would later write null into freed memory
// when the window goes. If the window went first, `parent` is already null and there is nothing to
// remove.
void free_job(gpointer job) {
  auto* held = static_cast<PrintJob*>(job);
  if (held->parent != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(held->parent), reinterpret_cast<gpointer*>(&held->parent));
  delete held;
}

struct JobFree {
  void operator()(PrintJob* job) const { free_job(job); }
};
using OwnedJob = std::unique_ptr<PrintJob, JobFree>;

// GObject remembers the address of the `parent` field, so the job must stay where it was allocated
// and be released through free_job, not by a plain delete.
PrintJob* new_job(shell::Ref<PopplerDocument> document, GtkWindow* parent) {
  auto* job = new PrintJob{std::move(document), parent};
  if (parent != nullptr)
    g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&job->parent));
  return job;
}

// Finds the window by the label stored on it; toplevels without a label are skipped. The list is
// freed on return but the windows are not owned by it, so the result is a borrowed pointer, or
// null if none matches.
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
    shell::Ref<PopplerPage> page(poppler_document_get_page(job->document.get(), page_nr));
    // A page poppler cannot supply is left undrawn and the printing goes on.
    if (!page) return;
    double width = 0, height = 0;
    poppler_page_get_size(page.get(), &width, &height);
    cairo_t* cr = gtk_print_context_get_cairo_context(context);
    if (width > 0 && height > 0) {
      // The smaller ratio applies to both axes, which keeps the proportions: a page of 1200x800 on
      // an area of 600x800 gives min(1, 0.5, 1) = 0.5.
      const double scale = std::min({1.0, gtk_print_context_get_width(context) / width,
                                     gtk_print_context_get_height(context) / height});
      cairo_scale(cr, scale, scale);
    }
    poppler_page_render_for_printing(page.get(), cr);
  });
}

// Takes ownership of `job`: it is freed together with the operation, so callers must not free it
// themselves. draw_page may use the raw pointer for as long as the operation lives.
shell::Ref<GtkPrintOperation> new_operation(PrintJob* job) {
  auto operation = shell::adopt(gtk_print_operation_new());
  // GTK needs the page count before it starts to render.
  gtk_print_operation_set_n_pages(operation.get(), poppler_document_get_n_pages(job->document.get()));
  // poppler reports page sizes in points, so the print context must use the same unit for the
  // ratios in draw_page to hold.
  gtk_print_operation_set_unit(operation.get(), GTK_UNIT_POINTS);
  g_object_set_data_full(G_OBJECT(operation.get()), JOB_KEY, job, free_job);
  g_signal_connect(operation.get(), "draw-page", G_CALLBACK(draw_page), job);
  return operation;
}

void report_failure(const std::string& text) {
  logging::get("shell_bridge")->warn("[shell_bridge] print dialog failed: {}", text);
}

// The dialog's answer: print with the chosen settings, or nothing; the dialog goes either way.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer) {
  (void)panic_guard::catch_unwind_guarded_str("print dialog response", [&] {
    // Stealing removes the job without running free_job, so destroying the dialog below cannot
    // free it a second time. On any answer but OK, OwnedJob frees it at the end of this block.
    OwnedJob job(static_cast<PrintJob*>(g_object_steal_data(G_OBJECT(dialog), JOB_KEY)));
    if (response == GTK_RESPONSE_OK && job) {
      auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
      // Read before release() empties `job` and the operation becomes the owner.
      GtkWindow* parent = job->parent;
      const auto owned = new_operation(job.release());
      GtkPrintOperation* operation = owned.get();
      // GTK returns the settings as a new reference, which Ref drops, whereas the page setup below
      // still belongs to the dialog.
      shell::Ref<GtkPrintSettings> settings(gtk_print_unix_dialog_get_settings(unix_dialog));
      gtk_print_operation_set_print_settings(operation, settings.get());
      gtk_print_operation_set_default_page_setup(operation,
                                                 gtk_print_unix_dialog_get_page_setup(unix_dialog));
      gtk_print_operation_set_allow_async(operation, TRUE);
      // "done" ends the operation whenever it comes (during the run, or later for a print that
      // goes on after it); it drops the reference given to it here. An operation whose "done"
      // never comes keeps it: a leak, never a use after free.
      g_signal_connect(
          operation, "done",
          G_CALLBACK(+[](GtkPrintOperation* op, GtkPrintOperationResult, gpointer) { g_object_unref(op); }),
          nullptr);
      // This is the reference that "done" drops; `owned` holds another, so the operation survives
      // the run even if "done" fires inside it.
      g_object_ref(operation);
      g_autoptr(GError) error = nullptr;
      const auto result =
          gtk_print_operation_run(operation, GTK_PRINT_OPERATION_ACTION_PRINT, parent, &error);
      if (result == GTK_PRINT_OPERATION_RESULT_ERROR)
        report_failure(error != nullptr ? error->message : "the print operation failed");
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
  });
}

// Runs without a dialog and takes over `job` through new_operation. Reading job->parent below is
// valid because `operation` lives until the return.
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

}  // namespace

namespace gtk_print {

// Success means the dialog was shown, or in a test export that the file was written; it does not
// mean that anything was printed. A print error after the dialog's answer only reaches the log
// through report_failure.
std::expected<void, std::string> run_print_sheet(const shell::AppHandle& app, const PdfBytes& bytes) {
  if (!app.window_exists(MAIN_WINDOW)) return std::unexpected(std::string("Main window not found"));
  GtkWindow* parent = main_gtk_window();
  if (parent == nullptr)
    return std::unexpected(std::string("Failed to get NSWindow: the main window has no GTK window"));
  // The bytes stay with the document: poppler reads them for as long as it lives.
  auto* keep = new PdfBytes(bytes);
  // The free function runs when the last reference to the GBytes goes, so the bytes are also
  // released when poppler rejects the document.
  shell::Ref<GBytes> data(g_bytes_new_with_free_func(
      (*keep)->data(), (*keep)->size(), [](gpointer held) { delete static_cast<PdfBytes*>(held); }, keep));
  g_autoptr(GError) error = nullptr;
  shell::Ref<PopplerDocument> document(poppler_document_new_from_bytes(data.get(), nullptr, &error));
  if (!document) return std::unexpected(std::string("Failed to open PDF document"));
  {
    auto last = panic_guard::lock_recovered(LAST_DOCUMENT, "swap print document");
    *last = shell::retain(document.get());
  }
  PrintJob* job = new_job(std::move(document), parent);
  if (auto target = export_target()) return export_to(job, *target);

  GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, parent);
  // Not modal, so the main window stays usable while the dialog is open.
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  gtk_print_unix_dialog_set_manual_capabilities(
      GTK_PRINT_UNIX_DIALOG(dialog),
      GtkPrintCapabilities(GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES |
                           GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_REVERSE |
                           GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_GENERATE_PDF |
                           GTK_PRINT_CAPABILITY_GENERATE_PS));
  // If the dialog is destroyed without an answer, GObject frees the job here.
  g_object_set_data_full(G_OBJECT(dialog), JOB_KEY, job, free_job);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), nullptr);
  gtk_widget_show(dialog);
  return {};
}

}  // namespace gtk_print

// Always returns success, because the outcome is known only on the main thread: a failure there is
// logged and sent to the pages as "shell-print-failed". The closure owns its app handle and bytes,
// so it does not depend on this call's stack.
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
// Once a folder is set, run_print_sheet writes into it instead of opening a dialog.
void set_print_export_dir(std::filesystem::path folder) {
  *panic_guard::lock_recovered(EXPORT_DIR, "print export folder") = std::move(folder);
}
}  // namespace testing
#endif

}  // namespace shell_bridge
