// What becomes of an old tree beside an install folder: the one an update swapped out, or a
// hidden copy a killed install left there (an unfinished new tree, or an old one swapped out but
// not yet emptied). Either may hold what is not the program's (written into the install folder
// after it was checked), which is never deleted: only the program's own entries go.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace update {

// Empties the folder `old` (in `parent`, beside the install folder `name`) of the program's own
// entries, with everything in them, and of the folders they leave empty, never entering another
// mount. When nothing else is left the folder goes; otherwise it is renamed "<name>.kept-XXXXXX"
// (its own six last characters) and the result is the note naming it and what it kept, for the
// user ("{shown} held what is not the program's; kept in {folder}: {entries}"), with the folder
// shown beside `shown`, the install folder as the user sees it.
std::optional<std::string> empty_old_tree_at(int parent, const std::string& name, const std::string& old,
                                             std::string_view shown);

// Two notes as one: each on a line of its own; either may be missing.
std::optional<std::string> join_notes(std::optional<std::string> first, std::optional<std::string> second);

}  // namespace update
