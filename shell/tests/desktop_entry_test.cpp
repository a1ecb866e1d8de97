// The desktop entry of the scheme handler: GLib, which launches scheme handlers on this
// desktop, loads the entry and starts exactly the program path with the link, whatever
// characters the path holds; a path an entry cannot carry gets none; an entry without the
// marker is never overwritten or removed; an installed entry is found only where it starts this
// very program for the schemes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gio/gdesktopappinfo.h>

#include "desktop_entry.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Identity;
using shell::plugins::desktop_entry_marker;
using shell::plugins::desktop_entry_text;
using shell::plugins::DesktopEntryOutcome;
using shell::plugins::EntryLook;
using shell::plugins::install_desktop_entry;
using shell::plugins::installed_desktop_entry;
using shell::plugins::RemovalOutcome;
using shell::plugins::remove_desktop_entry;
using test_support::TempDir;
using test_support::wait_until;

// The third value is also the stem of the file name com.example.app.desktop, which the tests below
// spell out by hand, so the two have to change together.
const Identity IDENTITY{"Tovrane", "0.6.17", "com.example.app", "A desktop assistant"};
const std::vector<std::string> SCHEMES{"tovrane"};
// The link holds '?', '&' and "%20", so an argv that had passed through a shell or been unescaped
// on the way would no longer compare equal to it.
const char* LINK = "tovrane://open?chat=1&x=%20y";

// A file that cannot be opened reads as an empty string, the same as an empty file; callers that
// care about the difference look at the file's existence or type first.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A program that writes the argv it was started with (its own path first) to $ARGV_OUT.
void write_recorder(const fs::path& program) {
  // Each argument is written with a NUL after it, the one byte no argument can hold, so spaces and
  // newlines in a path survive. The output goes to a ".part" file first and is then renamed:
  // whoever waits for the final name to exist never reads half an argv.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$ARGV_OUT.part\" && mv "
                            "\"$ARGV_OUT.part\" \"$ARGV_OUT\"\n";
  // The execute permission matters even before the launch: GLib does not load an entry whose Exec
  // program it cannot find as an executable.
  fs::permissions(program, fs::perms::owner_all);
}

// What GLib starts for `entry` when it is asked to open LINK with it: the argv, or why not.
std::expected<std::vector<std::string>, std::string> launched_argv(const fs::path& entry,
                                                                   const fs::path& out) {
  // Null covers a malformed entry as well as one whose program is not found, so the message below
  // cannot tell the two apart.
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return std::unexpected(std::string("GLib does not load the entry"));
  g_autoptr(GAppLaunchContext) context = g_app_launch_context_new();
  // The variable is set for the launched program only; the environment of the test process stays
  // as it was.
  g_app_launch_context_setenv(context, "ARGV_OUT", out.c_str());
  // The list borrows LINK: g_list_free releases the list's nodes and not the strings, so the cast
  // never leads to a write or a free of the literal.
  GList* uris = g_list_append(nullptr, const_cast<char*>(LINK));
  g_autoptr(GError) error = nullptr;
  const bool launched = g_app_info_launch_uris(G_APP_INFO(info), uris, context, &error);
  g_list_free(uris);
  if (!launched) return std::unexpected(std::string("GLib does not launch it: ") + error->message);
  // The launch returns without waiting for the program to finish, hence the wait for its output.
  // Should the file still be absent afterwards, read_file gives "" and the argv comes back empty,
  // which fails the caller's comparison.
  wait_until([&] { return fs::exists(out); });
  const std::string text = read_file(out);
  std::vector<std::string> argv;
  // Cuts the text at each NUL. For "a\0b\0" the first round takes 0 to 1 and gives "a", the second
  // 2 to 3 and gives "b", and the search from 4 finds nothing and ends the loop. An empty argument
  // is kept as an empty string; text after the last NUL would be dropped.
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    argv.push_back(text.substr(start, end - start));
  return argv;
}

// Takes each folder name the whole way round: text from desktop_entry_text, a file, GLib's own
// parser and launcher, then the argv the recorder saw. An escaping mistake therefore shows up as a
// different argv, without this test having to know the escaping rules.
TEST(DesktopEntry, GlibStartsExactlyTheProgramPathWithTheLink) {
  const char* folders[] = {
      "back\\slash",      "two  words",  "double\"quote", "dollar$HOME",     "back`quote`",
      "single'quote",     "semi;colon&", "tab\there",     "new\nline",       "carriage\rreturn",
      "four\\\\\\\\back", "star*?[x]~#", "ümlaut ✓",      "all \\ \" $ ` '",
  };
  for (const char* name : folders) {
    SCOPED_TRACE(name);
    // A fresh folder for each name is needed because launched_argv takes the mere existence of the
    // output file as its signal: one left from the round before would be read as this round's
    // answer.
    TempDir scratch;
    const fs::path folder = scratch.path() / name;
    fs::create_directory(folder);
    // The space in the program's own name means that even a folder name with nothing special in it
    // would still need quoting.
    const fs::path program = folder / "prog ram";
    write_recorder(program);
    const auto text = desktop_entry_text(IDENTITY, SCHEMES, program.string());
    // The streamed text.error() is evaluated only when the assertion fails, which is the only time
    // an error exists to be read. The same holds for the other assertions of this form.
    ASSERT_TRUE(text.has_value()) << text.error();
    // A raw newline from the "new\nline" folder would bring the count to 12 or more. A key added
    // to the entry's layout changes the number as well, so it has to be adjusted along with the
    // layout.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 11) << *text;  // no line split by the path
    const fs::path entry = scratch.path() / "com.example.app.desktop";
    std::ofstream(entry) << *text;
    const auto argv = launched_argv(entry, scratch.path() / "argv");
    ASSERT_TRUE(argv.has_value()) << argv.error() << "\n" << *text;
    // Comparing the whole vector also catches a path split in two, or an extra argument, and not
    // only a wrong first element.
    EXPECT_EQ(*argv, (std::vector<std::string>{program.string(), LINK})) << *text;
  }
}

// Simple readers of the key (xdg-open's) split it at spaces and keep quotes: a path that needs
// no quoting is written as it is.
TEST(DesktopEntry, OnlyAPathThatNeedsQuotingIsQuoted) {
  // The folder the program is in, and its Exec line ("{}": the scratch folder).
  const std::pair<const char*, const char*> cases[] = {
      {"bin", "Exec={}/bin/tovrane %u"},
      {"ü-1.0_x+y=z,@:[x]", "Exec={}/ü-1.0_x+y=z,@:[x]/tovrane %u"},
      {"two words", "Exec=\"{}/two words/tovrane\" %u"},
      {"a'b", "Exec=\"{}/a'b/tovrane\" %u"},
      {"~me", "Exec=\"{}/~me/tovrane\" %u"},
      {"a$b", "Exec=\"{}/a\\\\$b/tovrane\" %u"},
      {"a(1)", "Exec=\"{}/a(1)/tovrane\" %u"},
  };
  // The "a$b" line goes through two levels of escaping. The C++ literal a\\\\$b puts a\\$b into
  // the file; reading the value as an entry string turns that into a\$b, and undoing the quoting
  // gives a$b.
  for (const auto& [folder, line] : cases) {
    SCOPED_TRACE(folder);
    TempDir scratch;
    fs::create_directory(scratch.path() / folder);
    const fs::path program = scratch.path() / folder / "tovrane";
    write_recorder(program);
    const auto text = desktop_entry_text(IDENTITY, SCHEMES, program.string());
    ASSERT_TRUE(text.has_value()) << text.error();
    std::string expected = line;
    // The 2 is the length of "{}". The scratch path goes in as it is, so the expected lines hold
    // only while the temporary folder's own path needs no quoting: with /tmp/t1, the first case
    // expects Exec=/tmp/t1/bin/tovrane %u.
    expected.replace(expected.find("{}"), 2, scratch.path().string());
    // The newlines on both sides make this a match of the complete line; without them, a line with
    // something more after %u would pass too.
    EXPECT_NE(text->find("\n" + expected + "\n"), std::string::npos) << *text;
  }
}

TEST(DesktopEntry, APercentInThePathIsEscapedOrRefusedNeverMangled) {
  // The rules write a literal '%' as "%%"; GLib looks for the program under the escaped name
  // before launching, so it may refuse such an entry. Then no entry is written at all.
  TempDir scratch;
  // Holds two kinds of percent: "% " is no field code at all, while "%u", left unescaped, would be
  // replaced by the link.
  const fs::path folder = scratch.path() / "100% sure %u";
  fs::create_directory(folder);
  const fs::path program = folder / "prog";
  write_recorder(program);
  const auto text = desktop_entry_text(IDENTITY, SCHEMES, program.string());
  // Both results are accepted, but each is held to its own terms: a refusal has to say that the
  // entry would not launch, and a text that is given has to start exactly this path.
  if (!text) {
    EXPECT_NE(text.error().find("would not launch"), std::string::npos) << text.error();
    return;
  }
  const fs::path entry = scratch.path() / "com.example.app.desktop";
  std::ofstream(entry) << *text;
  const auto argv = launched_argv(entry, scratch.path() / "argv");
  ASSERT_TRUE(argv.has_value()) << argv.error();
  EXPECT_EQ(*argv, (std::vector<std::string>{program.string(), LINK}));
}

TEST(DesktopEntry, APathAnEntryCannotCarryGetsNone) {
  // Tab, newline and carriage return are control characters too, yet the first test expects them
  // to work, because the entry format has escapes for them. It has none for bytes 0x07, 0x1b and
  // 0x7f, and a lone 0xe9 before '/' is not valid UTF-8.
  for (const char* path :
       {"/opt/bell\x07/prog", "/opt/escape\x1b[31m/prog", "/opt/latin1\xe9/prog", "/opt/delete\x7f/prog"}) {
    SCOPED_TRACE(path);
    const auto text = desktop_entry_text(IDENTITY, SCHEMES, path);
    EXPECT_FALSE(text.has_value());
  }
}

TEST(DesktopEntry, OnlyOurOwnEntryIsReplaced) {
  TempDir scratch;
  const fs::path program = scratch.path() / "prog";
  write_recorder(program);
  const fs::path apps = scratch.path() / "applications";
  const fs::path entry = apps / "com.example.app.desktop";
  // Made with the default look, the same one the install call below passes as {}. With different
  // looks the "already current" case would no longer compare equal.
  const std::string current = *desktop_entry_text(IDENTITY, SCHEMES, program.string());
  const std::string marker = desktop_entry_marker(IDENTITY);
  // Has no marker line and is still expected to be replaced, while the equally unmarked text below
  // it must stay. What sets this one apart is its exact set of lines, so they should not be tidied
  // up.
  const std::string earlier =
      "[Desktop Entry]\nType=Application\nName=Tovrane\nComment=A desktop assistant\n"
      "Exec=\"/old/place/tovrane\" %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/tovrane;\n";
  const std::string edited =
      "[Desktop Entry]\nType=Application\nName=Tovrane\nExec=/usr/local/bin/my-wrapper %u\n"
      "MimeType=x-scheme-handler/tovrane;\n";

  // The loop removes the applications folder before each prepare, so a case that needs a file
  // creates the folder itself. "no entry yet" creates nothing, which also makes the install create
  // the folder.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    DesktopEntryOutcome outcome;
    bool replaced;  // the file now holds the current entry
  } cases[] = {
      {"no entry yet", [] {}, DesktopEntryOutcome::Written, true},
      {"ours, for an older place",
       [&] {
         fs::create_directories(apps);
         std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Tovrane\nExec=\"/old/tovrane\" %u\n"
                              << marker << "=true\n";
       },
       DesktopEntryOutcome::Written, true},
      {"the layout earlier versions wrote",
       [&] {
         fs::create_directories(apps);
         std::ofstream(entry) << earlier;
       },
       DesktopEntryOutcome::Written, true},
      {"already current",
       [&] {
         fs::create_directories(apps);
         std::ofstream(entry) << current;
       },
       DesktopEntryOutcome::Unchanged, true},
      {"edited by hand",
       [&] {
         fs::create_directories(apps);
         std::ofstream(entry) << edited;
       },
       DesktopEntryOutcome::LeftAlone, false},
      {"the marker turned off",
       [&] {
         fs::create_directories(apps);
         // The marker's presence is not enough, its value counts: this entry names the marker and
         // must still be left alone.
         std::ofstream(entry) << edited << marker << "=false\n";
       },
       DesktopEntryOutcome::LeftAlone, false},
      {"a link to another entry",
       [&] {
         fs::create_directories(apps);
         // The link's target holds the very text an install would write, so code that read through
         // the link would take it for the current entry. The expected outcome comes from the entry
         // being a link.
         std::ofstream(scratch.path() / "theirs.desktop") << current;
         fs::create_symlink(scratch.path() / "theirs.desktop", entry);
       },
       DesktopEntryOutcome::LeftAlone, false},
      {"a FIFO",
       [&] {
         fs::create_directories(apps);
         // Opening a FIFO for reading blocks until a writer comes, so an install that simply
         // opened the entry would hang here. The assertion leaves only this lambda; the loop would
         // carry on with the case.
         ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0);
       },
       DesktopEntryOutcome::LeftAlone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(apps, ec);
    // Removing the applications folder takes away the link but not what it points to, so the
    // target is removed separately.
    fs::remove(scratch.path() / "theirs.desktop", ec);
    c.prepare();
    // symlink_status looks at the entry itself and does not follow a link. The type is needed
    // before any reading, since read_file on the FIFO would block.
    const fs::file_type type_before = fs::symlink_status(entry).type();
    const std::string before = type_before == fs::file_type::regular ? read_file(entry) : "";
    std::string why;
    const auto outcome = install_desktop_entry(apps.string(), IDENTITY, SCHEMES, program.string(), {}, &why);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, c.outcome);
    if (c.replaced) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
      EXPECT_EQ(read_file(entry), current);
    } else {
      // An entry that is left alone has to come with a reason, and it must keep its type as well:
      // a link stays a link and a FIFO a FIFO.
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(fs::symlink_status(entry).type(), type_before);
      if (type_before == fs::file_type::regular) {
        EXPECT_EQ(read_file(entry), before);
      }
    }
  }
}

// What the desktop shows of an entry: listed in menus or not, and its icon.
TEST(DesktopEntry, TheLookDecidesTheMenuItemAndTheIcon) {
  TempDir scratch;
  const fs::path program = scratch.path() / "tovrane";
  write_recorder(program);
  const std::string svg = (scratch.path() / "share/icons/hicolor/scalable/apps/com.example.app.svg").string();
  // The empty look is the entry for links only: it loads and can open links, but is not shown and
  // has no icon. The last case shows that an icon alone does not list the entry.
  const struct {
    EntryLook look;
    bool shown;
    const char* icon;  // as GIO reads it; "" for none
  } cases[] = {
      {{}, false, ""},
      {{.icon = svg, .listed = true}, true, svg.c_str()},
      {{.icon = "com.example.app", .listed = true}, true, "com.example.app"},
      {{.icon = "com.example.app", .listed = false}, false, "com.example.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.look.icon + (c.look.listed ? " listed" : " not listed"));
    const auto text = desktop_entry_text(IDENTITY, SCHEMES, program.string(), c.look);
    ASSERT_TRUE(text.has_value()) << text.error();
    const fs::path entry = scratch.path() / "com.example.app.desktop";
    std::ofstream(entry) << *text;
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << *text;
    EXPECT_EQ(g_app_info_should_show(G_APP_INFO(info)), c.shown) << *text;
    // The icon belongs to info and must not be released here; only the string made from it is
    // owned. An absolute path comes back as that path and a theme icon as its name, so both
    // compare directly with the look.
    GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));
    g_autofree gchar* icon_text = icon ? g_icon_to_string(icon) : nullptr;
    EXPECT_STREQ(icon_text ? icon_text : "", c.icon) << *text;
  }
  // A control character in the icon costs the whole entry, not just its Icon line.
  EXPECT_FALSE(desktop_entry_text(IDENTITY, SCHEMES, program.string(), {.icon = "/opt/bell\x07.svg"}));
}

// A program run from its build tree writes an entry for the links only; it never takes the
// place of an installed program's entry of the same desktop ID (which would hide its menu item
// and take its links): neither one in the system's data folders nor the listed one an installed
// program wrote for itself, which carries the menus' categories.
TEST(DesktopEntry, ABuildTreesEntryNeverTakesTheInstalledProgramsPlace) {
  TempDir scratch;
  // The fifth value is the menu categories, which IDENTITY leaves out. They are expected in the
  // listed entry only, which the checks after the loop confirm.
  const Identity identity{"Tovrane", "0.6.17", "com.example.app", "A desktop assistant", "Office;Utility;"};
  const fs::path apps = scratch.path() / "user/applications";
  const fs::path entry = apps / "com.example.app.desktop";
  const fs::path system = scratch.path() / "system";
  const fs::path build_tree = scratch.path() / "build/tovrane";
  const fs::path installed = scratch.path() / "opt/bin/tovrane";
  for (const auto& program : {build_tree, installed}) {
    fs::create_directories(program.parent_path());
    write_recorder(program);
  }
  const std::string links_only = *desktop_entry_text(identity, SCHEMES, build_tree.string());
  const std::string installed_own =
      *desktop_entry_text(identity, SCHEMES, installed.string(), {.icon = "com.example.app", .listed = true});
  // The own entry of an install since removed.
  const fs::path gone = scratch.path() / "gone/tovrane";
  // The program has to exist while its entry's text is made, because a path GLib would not launch
  // can be refused. It is deleted right afterwards, which leaves a well-formed entry that points
  // at nothing.
  fs::create_directories(gone.parent_path());
  write_recorder(gone);
  const std::string gone_own =
      *desktop_entry_text(identity, SCHEMES, gone.string(), {.icon = "com.example.app", .listed = true});
  fs::remove(gone);
  const std::string hand_made =
      "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/true %u\nMimeType=x-scheme-handler/tovrane;\n";
  // Where an earlier links-only entry hides the system's one, the expected result is Deferred with
  // no user file left: deferring includes clearing away the build tree's own entry. A hand-made
  // one stays, byte for byte.
  const struct {
    const char* what;
    std::string in_system;  // "": none
    std::string in_user;    // "": none
    DesktopEntryOutcome outcome;
    std::string user_after;  // "": none
  } cases[] = {
      {"nothing installed", "", "", DesktopEntryOutcome::Written, links_only},
      {"installed in the system's folders", installed_own, "", DesktopEntryOutcome::Deferred, ""},
      {"installed, and an earlier run's entry hides it", installed_own, links_only,
       DesktopEntryOutcome::Deferred, ""},
      {"installed, and an entry made by hand", installed_own, hand_made, DesktopEntryOutcome::Deferred,
       hand_made},
      {"the installed program's own entry", "", installed_own, DesktopEntryOutcome::Deferred, installed_own},
      {"the own entry of a program no longer there", "", gone_own, DesktopEntryOutcome::Written, links_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(scratch.path() / "user", ec);
    fs::remove_all(system, ec);
    fs::create_directories(apps);
    fs::create_directories(system / "applications");
    if (!c.in_system.empty()) std::ofstream(system / "applications/com.example.app.desktop") << c.in_system;
    if (!c.in_user.empty()) std::ofstream(entry) << c.in_user;
    // The data folders are passed in, so what is installed on the machine running the test plays
    // no part. The empty look marks the caller as a program that wants links only.
    const auto outcome = install_desktop_entry(apps.string(), identity, SCHEMES, build_tree.string(), {},
                                               nullptr, std::vector<std::string>{system.string()});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(fs::exists(entry) ? read_file(entry) : "", c.user_after);
  }
  // The listed entry is in the menus' categories; the one for the links only is in no menu.
  const fs::path listed = scratch.path() / "listed.desktop";
  std::ofstream(listed) << installed_own;
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(listed.c_str());
  ASSERT_NE(info, nullptr) << installed_own;
  EXPECT_STREQ(g_desktop_app_info_get_categories(info), "Office;Utility;");
  EXPECT_EQ(links_only.find("Categories="), std::string::npos) << links_only;
}

TEST(DesktopEntry, OnlyOurOwnEntryIsRemoved) {
  TempDir scratch;
  const fs::path apps = scratch.path() / "applications";
  const fs::path entry = apps / "com.example.app.desktop";
  const fs::path program = scratch.path() / "tovrane";
  write_recorder(program);
  // Written with an icon and a menu listing, while remove_desktop_entry is given neither a look
  // nor a program path: it has to know its own entry whatever those were.
  const std::string ours =
      *desktop_entry_text(IDENTITY, SCHEMES, program.string(), {.icon = "x", .listed = true});
  const std::string edited =
      "[Desktop Entry]\nType=Application\nName=Tovrane\nExec=/usr/local/bin/my-wrapper %u\n"
      "MimeType=x-scheme-handler/tovrane;\n";
  const struct {
    const char* what;
    // Points into ours and edited above, which therefore have to outlive the table.
    const char* text;  // null: no entry
    RemovalOutcome outcome;
  } cases[] = {
      {"none", nullptr, RemovalOutcome::Missing},
      {"ours", ours.c_str(), RemovalOutcome::Removed},
      {"edited by hand", edited.c_str(), RemovalOutcome::LeftAlone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(apps, ec);
    fs::create_directories(apps);
    if (c.text) std::ofstream(entry) << c.text;
    std::string why;
    const auto outcome = remove_desktop_entry(apps.string(), IDENTITY, SCHEMES, &why);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, c.outcome);
    // Only LeftAlone leaves a file behind: Missing never had one and Removed has deleted it. The
    // reason on the next line is likewise filled in for that outcome alone.
    EXPECT_EQ(fs::exists(entry), c.outcome == RemovalOutcome::LeftAlone);
    EXPECT_EQ(why.empty(), c.outcome != RemovalOutcome::LeftAlone) << why;
  }
}

// The installed entry counts only where the desktop sees it (the first data folder that has
// one) and it starts this very program for every scheme.
TEST(DesktopEntry, AnInstalledEntryCountsOnlyWhereItStartsThisProgramForTheSchemes) {
  TempDir scratch;
  const fs::path program = scratch.path() / "prefix/bin/tovrane";
  fs::create_directories(program.parent_path());
  write_recorder(program);
  const fs::path other = scratch.path() / "other/tovrane";
  fs::create_directories(other.parent_path());
  write_recorder(other);
  // The target comes first and the link's name second. An entry that starts the program through
  // this link still counts, so a plain comparison of path strings would not be enough.
  fs::create_symlink(program, scratch.path() / "link-to-tovrane");
  const fs::path first = scratch.path() / "first";
  const fs::path second = scratch.path() / "second";
  const std::vector<std::string> data_dirs = {first.string(), second.string()};
  // Writes the path unquoted, so these entries are valid only while the scratch path needs no
  // quoting. The second parameter supplies the lines after Exec, which is how cases change the
  // scheme or add Hidden=true.
  const auto entry = [](const std::string& exec,
                        const std::string& more = "MimeType=x-scheme-handler/tovrane;\n") {
    return "[Desktop Entry]\nType=Application\nName=Tovrane\nIcon=com.example.app\nExec=" + exec + " %u\n" +
           more;
  };
  const std::string good = entry(program.string());

  // The first folder's entry settles the matter even when it is of no use: with another program's
  // entry or a hidden one there, the good entry in the second folder must not be found.
  const struct {
    const char* what;
    std::string in_first;   // "" : none
    std::string in_second;  // "" : none
    int found;              // 0: none, 1: the first folder's, 2: the second's
  } cases[] = {
      {"none", "", "", 0},
      {"this program, in the first folder", good, "", 1},
      {"this program, in the second folder", "", good, 2},
      {"through a link to the program", entry((scratch.path() / "link-to-tovrane").string()), "", 1},
      {"another program", entry(other.string()), "", 0},
      {"another program hides this one", entry(other.string()), good, 0},
      {"no scheme", entry(program.string(), "MimeType=text/plain;\n"), "", 0},
      {"another scheme", entry(program.string(), "MimeType=x-scheme-handler/other;\n"), "", 0},
      {"hidden (removed by the user)",
       entry(program.string(), "MimeType=x-scheme-handler/tovrane;\nHidden=true\n"), good, 0},
      {"a program that does not exist", entry((scratch.path() / "missing").string()), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(first, ec);
    fs::remove_all(second, ec);
    for (const auto& [dir, text] : {std::pair{first, c.in_first}, std::pair{second, c.in_second}}) {
      fs::create_directories(dir / "applications");
      if (!text.empty()) std::ofstream(dir / "applications/com.example.app.desktop") << text;
    }
    const auto found = installed_desktop_entry(IDENTITY, SCHEMES, program.string(), data_dirs);
    if (c.found == 0) {
      EXPECT_FALSE(found.has_value()) << *found;
    } else {
      ASSERT_TRUE(found.has_value());
      // The result is the entry's path under the data folder as it was passed in, not the path of
      // the program it starts.
      EXPECT_EQ(*found, ((c.found == 1 ? first : second) / "applications/com.example.app.desktop").string());
    }
  }
}

}  // namespace
