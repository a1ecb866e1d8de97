// Bodies of the custom file and folder commands as the command table calls them.
#pragma once

#include "commands/table.hpp"

namespace files::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

// Handlers with one shared signature, each turning a page's positional arguments, the call context
// or both into an Outcome. Several share their name with the function in files that does the work,
// so calls from inside bind must qualify that one. pick_folder_dialog waits for the user and
// therefore has to run off the main thread.
Outcome mkdir_custom(const Context&, const Args&);
Outcome home_dir_custom(const Context&, const Args&);
Outcome open_path_custom(const Context&, const Args&);
Outcome open_url_custom(const Context&, const Args&);
Outcome read_file_custom(const Context&, const Args&);
Outcome file_stat_custom(const Context&, const Args&);
Outcome file_exists_custom(const Context&, const Args&);
Outcome remove_file_custom(const Context&, const Args&);
Outcome read_text_file_custom(const Context&, const Args&);
Outcome write_text_file_custom(const Context&, const Args&);
Outcome copy_file_to_clipboard(const Context&, const Args&);
Outcome reveal_item_in_dir_custom(const Context&, const Args&);
Outcome pick_folder_dialog(const Context&, const Args&);
Outcome get_data_directory(const Context&, const Args&);
Outcome get_memory_directory(const Context&, const Args&);
Outcome get_storage_directory(const Context&, const Args&);
Outcome get_bundled_skills_dir(const Context&, const Args&);

}  // namespace files::bind
