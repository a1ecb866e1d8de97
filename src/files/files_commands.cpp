/*
 * Turns page calls into calls on the file, clipboard, desktop-handler and folder functions, and
 * their results into command outcomes. Handlers read their input from Args by position, starting
 * at 0, and keep no state between calls. An error's text goes back to the page as the failure, in
 * some cases behind a prefix. Handlers that need the running application reach it through the
 * context.
 */
#include "files/files_commands.hpp"

#include <fmt/format.h>

#include "commands/answer.hpp"
#include "files/clipboard.hpp"
#include "files/file_manager.hpp"
#include "files/file_ops.hpp"
#include "files/folder_picker.hpp"
#include "files/folders.hpp"
#include "files/default_handler.hpp"
#include "shell/app.hpp"

namespace files::bind {
namespace {

using commands::answer;
using json = commands::Answer;

// For functions whose error is only the bare reason: prefix "Failed to open path" and error "no
// handler" give the page "Failed to open path: no handler".
template <class T>
Outcome answer_prefixed(std::string_view prefix, std::expected<T, std::string> result) {
  if (!result) return commands::fail(fmt::format("{}: {}", prefix, result.error()));
  return answer(std::move(result));
}

std::string identifier(const Context& ctx) {
  return ctx.app->context().identity.identifier;
}

}  // namespace

Outcome mkdir_custom(const Context&, const Args& args) {
  // The files:: qualifier is required: inside bind the plain name finds this handler, which takes
  // other arguments.
  return answer(files::mkdir_custom(args.text(0)));
}
Outcome home_dir_custom(const Context&, const Args&) {
  return answer(files::home_dir_custom());
}
Outcome open_path_custom(const Context&, const Args& args) {
  return answer_prefixed("Failed to open path", default_handler::open_path(args.text(0)));
}
Outcome open_url_custom(const Context&, const Args& args) {
  return answer_prefixed("Failed to open URL", default_handler::open_uri_detached(args.text(0)));
}
Outcome read_file_custom(const Context&, const Args& args) {
  auto bytes = files::read_file_custom(args.text(0));
  if (!bytes) return commands::fail(std::move(bytes.error()));
  return commands::bytes_json(*bytes);
}
Outcome file_stat_custom(const Context&, const Args& args) {
  auto stat = files::file_stat_custom(args.text(0));
  if (!stat) return commands::fail(std::move(stat.error()));
  json record = json::object();
  record["is_dir"] = stat->is_dir;
  record["is_file"] = stat->is_file;
  record["size"] = stat->size;
  return record;
}
Outcome file_exists_custom(const Context&, const Args& args) {
  // A path whose metadata cannot be read answers false, so the page cannot tell a missing file
  // from an unreachable one.
  return json(files::file_exists_custom(args.text(0)));
}
Outcome remove_file_custom(const Context&, const Args& args) {
  return answer(files::remove_file_custom(args.text(0)));
}
Outcome read_text_file_custom(const Context&, const Args& args) {
  return answer(files::read_text_file_custom(args.text(0)));
}
Outcome write_text_file_custom(const Context&, const Args& args) {
  return answer(files::write_text_file_custom(args.text(0), args.text(1)));
}
Outcome copy_file_to_clipboard(const Context&, const Args& args) {
  return answer(clipboard::copy_file(args.text(0)));
}
Outcome reveal_item_in_dir_custom(const Context&, const Args& args) {
  return answer_prefixed("Failed to reveal item", file_manager::reveal(args.text(0)));
}
Outcome pick_folder_dialog(const Context& ctx, const Args&) {
  // Blocks until the user has answered, and fails at once on the main thread. Three results stay
  // apart: a broken dialog is a failure, a cancelled one is null, a choice is its path.
  auto chosen = folder_picker::pick_folder(*ctx.app);
  if (!chosen) return commands::fail(std::move(chosen.error()));
  if (!*chosen) return json(nullptr);
  return json(std::move(**chosen));
}
Outcome get_data_directory(const Context& ctx, const Args&) {
  return answer(folders::get_data_directory(identifier(ctx)));
}
Outcome get_memory_directory(const Context& ctx, const Args&) {
  return answer(folders::get_memory_directory(identifier(ctx)));
}
Outcome get_storage_directory(const Context& ctx, const Args&) {
  return answer(folders::get_storage_directory(identifier(ctx)));
}
Outcome get_bundled_skills_dir(const Context& ctx, const Args&) {
  // The lambda borrows ctx by reference, which holds because it is called, if at all, before this
  // function returns.
  return answer(folders::get_bundled_skills_dir([&] { return ctx.app->resource_dir(); }));
}

}  // namespace files::bind
