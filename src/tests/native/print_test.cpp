// Printing in the real program: the page's call is refused with each failure's text (and the
// pages hear `shell-print-failed`), and a PDF opens GTK's print dialog on the main window, which
// the test drives with xdotool (on a display of its own) to print to a file; in the test build's
// export mode the document is printed to a file without the dialog. The test plays the local
// web server (which also serves the files to print) on 127.0.0.1:3415 in its own network
// namespace.
#include <gtest/gtest.h>

#include <cairo-pdf.h>

#include <fstream>
#include <map>
#include <sstream>

#include "remote.hpp"
#include "support/program_run.hpp"
#include "x11_windows.hpp"

namespace {

using namespace test_support;
using namespace native_test;

// A PDF of `pages` pages, each with its number on it.
std::string make_pdf(int pages) {
  std::string pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &pdf, 595, 842);
  cairo_t* cr = cairo_create(surface);
  for (int page = 1; page <= pages; ++page) {
    cairo_move_to(cr, 72, 72);
    cairo_set_font_size(cr, 24);
    cairo_show_text(cr, ("Page " + std::to_string(page)).c_str());
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return pdf;
}

void serve_files(httplib::Server& server) {
  server.Get("/files/three.pdf", [pdf = make_pdf(3)](const httplib::Request&, httplib::Response& r) {
    r.set_content(pdf, "application/pdf");
  });
  server.Get("/files/page.html", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<!doctype html><p>not a pdf</p>", "text/html");
  });
  server.Get("/files/broken.pdf", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("%PDF-1.4 this is no document", "application/pdf");
  });
}

// The output of a shell command line.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
  }
  return out;
}

std::string pdf_pages(const fs::path& file) {
  const std::string out = output_of("pdfinfo '" + file.string() + "' 2>&1");
  for (const auto& line : lines_with(out, "Pages:")) return line.substr(line.find_last_of(' ') + 1);
  return out;
}

// The text of a PDF file, its pages' texts on lines of their own.
std::string pdf_text(const fs::path& file) {
  std::string text;
  std::istringstream in(output_of("pdftotext -q '" + file.string() + "' - 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \f");
    if (start != std::string::npos) text += line.substr(start) + "\n";
  }
  return text;
}

// Chooses the first printer of the open print dialog ("Print to File": no other printer is
// there without a CUPS daemon) and presses Print, until the dialog is gone. The printers are
// listed after the dialog appears, so Print may take a few tries.
bool print_with_dialog(int pid) {
  return wait_until(
      [&] {
        const auto dialogs = visible_windows(pid, "^Print$");
        if (dialogs.empty()) return true;
        xdotool({"windowfocus", dialogs.front()});
        xdotool({"key", "--delay", "200", "Down", "Return"});
        return wait_until([&] { return visible_windows(pid, "^Print$").empty(); }, 2s);
      },
      60s);
}

constexpr const char* FILES = "http://127.0.0.1:3415/files";

TEST(Print, FailuresAreRefusedAndToldAndAPdfOpensThePrintDialog) {
  RemoteServer remote(serve_files);
  ASSERT_TRUE(remote.bound()) << "port 3415 is taken";
  ProgramRun app({.args = {std::string("--test-main-url=") + REMOTE_URL}, .own_group = true});
  ASSERT_TRUE(remote.wait_ready()) << app.out() << app.err();

  struct Case {
    std::string url;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"ftp://127.0.0.1/three.pdf", "Unsupported print URL scheme: ftp"},
           {std::string(FILES) + "/missing.pdf", "Print file request failed: 404 Not Found"},
           {std::string(FILES) + "/page.html", "Print file is not a PDF"},
       }) {
    remote.clear_events();
    auto answer = remote.call("print_pdf_from_url", {{"url", c.url}});
    ASSERT_TRUE(answer) << c.url;
    EXPECT_EQ(*answer, json({{"rejected", c.error}})) << c.url;
    auto told = remote.wait_event("shell-print-failed", [](const json&) { return true; });
    ASSERT_TRUE(told) << c.url;
    EXPECT_EQ(*told, c.error);
  }

  // A document that cannot be opened is found out after the call resolved: only the event.
  remote.clear_events();
  EXPECT_EQ(*remote.call("print_pdf_from_url", {{"url", std::string(FILES) + "/broken.pdf"}}),
            json({{"resolved", nullptr}}));
  auto told = remote.wait_event("shell-print-failed", [](const json&) { return true; });
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, "Failed to open PDF document");

  EXPECT_EQ(*remote.call("print_pdf_from_url", {{"url", std::string(FILES) + "/three.pdf"}}),
            json({{"resolved", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return visible_windows(app.pid(), "^Print$").size() == 1; })) << app.err();
  // The dialog leaves the main window usable: pages still answer.
  EXPECT_EQ(*remote.call("get_power_status", json::object()),
            json({{"resolved", {{"preventSleepActive", false}}}}));
}

// The file printer writes into the documents folder (from the home's user-dirs.dirs).
TEST(Print, ThroughTheDialogToAFileOrAFailureEvent) {
  struct Case {
    std::string name;
    std::string documents;     // the documents folder, under the home folder
    std::string job_limit_ms;  // the time a print may take ("": as built)
    std::string failure;       // the `shell-print-failed` text ("": the file is written)
  };
  for (const Case& c : std::vector<Case>{
           {"to a file", "Documents", "", ""},
           {"into a folder that cannot be made", "a-file/Documents", "",
            "Failed to print: Error opening file “{home}/a-file/Documents/output.pdf”: Not a directory"},
           {"beyond the time a print may take", "Documents", "0",
            "Failed to print: the job did not finish within 0 s"},
       }) {
    SCOPED_TRACE(c.name);
    RemoteServer remote(serve_files);
    ASSERT_TRUE(remote.bound()) << "port 3415 is taken";
    const TempDir home_folder("tovrane-print-home");
    const fs::path home = home_folder.path();
    fs::create_directories(home / ".config");
    std::ofstream(home / "a-file") << "not a folder";
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/" << c.documents << "\"\n";
    if (c.documents == "Documents") fs::create_directories(home / "Documents");
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.job_limit_ms.empty()) env.emplace_back("TOVRANE_TEST_TIMERS", "print_job_limit=" + c.job_limit_ms);
    ProgramRun app({.args = {std::string("--test-main-url=") + REMOTE_URL},
                    .env = env,
                    .home = home,
                    .own_group = true});
    ASSERT_TRUE(remote.wait_ready()) << app.out() << app.err();

    EXPECT_EQ(*remote.call("print_pdf_from_url", {{"url", std::string(FILES) + "/three.pdf"}}),
              json({{"resolved", nullptr}}));
    ASSERT_TRUE(wait_until([&] { return visible_windows(app.pid(), "^Print$").size() == 1; })) << app.err();
    ASSERT_TRUE(print_with_dialog(app.pid())) << app.err();

    if (c.failure.empty()) {
      const fs::path output = home / "Documents/output.pdf";
      EXPECT_TRUE(wait_until([&] { return pdf_text(output) == "Page 1\nPage 2\nPage 3\n"; }))
          << pdf_text(output) << app.err();
      EXPECT_TRUE(remote.events("shell-print-failed").empty());
    } else {
      std::string failure = c.failure;
      if (const auto at = failure.find("{home}"); at != std::string::npos)
        failure.replace(at, 6, home.string());
      auto told = remote.wait_event("shell-print-failed", [](const json&) { return true; });
      ASSERT_TRUE(told) << app.err();
      EXPECT_EQ(*told, failure);
    }
  }
}

// The next dialog opens with the printer and file of the print before: its Print button (Alt+P)
// prints at once, to the same file, without choosing the printer again.
TEST(Print, TheNextDialogKeepsThePrinterChosenBefore) {
  RemoteServer remote(serve_files);
  ASSERT_TRUE(remote.bound()) << "port 3415 is taken";
  const TempDir home_folder("tovrane-print-home");
  const fs::path home = home_folder.path();
  fs::create_directories(home / ".config");
  fs::create_directories(home / "Documents");
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  ProgramRun app({.args = {std::string("--test-main-url=") + REMOTE_URL}, .home = home, .own_group = true});
  ASSERT_TRUE(remote.wait_ready()) << app.out() << app.err();
  const fs::path output = home / "Documents/output.pdf";
  const auto print = [&] {
    EXPECT_EQ(*remote.call("print_pdf_from_url", {{"url", std::string(FILES) + "/three.pdf"}}),
              json({{"resolved", nullptr}}));
    return wait_until([&] { return visible_windows(app.pid(), "^Print$").size() == 1; }, 60s);
  };

  ASSERT_TRUE(print()) << app.err();
  ASSERT_TRUE(print_with_dialog(app.pid())) << app.err();
  ASSERT_TRUE(wait_until([&] { return pdf_text(output) == "Page 1\nPage 2\nPage 3\n"; })) << app.err();
  fs::rename(output, home / "Documents/first.pdf");  // the next print would ask to replace it

  ASSERT_TRUE(print()) << app.err();
  // Only the Print button: it stays greyed until a printer is chosen.
  const bool printed = wait_until(
      [&] {
        const auto dialogs = visible_windows(app.pid(), "^Print$");
        if (dialogs.empty()) return true;
        xdotool({"windowfocus", dialogs.front()});
        xdotool({"key", "alt+p"});
        return wait_until([&] { return visible_windows(app.pid(), "^Print$").empty(); }, 2s);
      },
      30s);
  ASSERT_TRUE(printed) << "the dialog waits for a printer";
  EXPECT_TRUE(wait_until([&] { return pdf_text(output) == "Page 1\nPage 2\nPage 3\n"; })) << app.err();
  EXPECT_TRUE(remote.events("shell-print-failed").empty());
}

TEST(Print, InExportModeThePdfIsPrintedToAFileWithAllItsPages) {
  RemoteServer remote(serve_files);
  ASSERT_TRUE(remote.bound()) << "port 3415 is taken";
  const TempDir out_folder("tovrane-print-out");
  const fs::path out = out_folder.path();
  ProgramRun app(
      {.args = {std::string("--test-main-url=") + REMOTE_URL, "--test-print-export=" + out.string()},
       .own_group = true});
  ASSERT_TRUE(remote.wait_ready()) << app.out() << app.err();

  // Two prints one after the other: the second's document does not end the first's.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(*remote.call("print_pdf_from_url", {{"url", std::string(FILES) + "/three.pdf"}}),
              json({{"resolved", nullptr}}));
  for (const char* name : {"print-1.pdf", "print-2.pdf"}) {
    ASSERT_TRUE(wait_until([&] { return pdf_pages(out / name) == "3"; }))
        << name << ": " << pdf_pages(out / name) << app.err();
  }
  EXPECT_TRUE(remote.events("shell-print-failed").empty());
  std::error_code ec;
  fs::remove_all(out, ec);
}

}  // namespace
