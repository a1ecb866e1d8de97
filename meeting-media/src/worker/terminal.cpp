/*
 * Writes the state to a temporary file in the archive folder and syncs it before renaming it into
 * place, so the final name never shows a half-written record; syncing the folder last makes the
 * name durable.
 */
#include "worker/terminal.hpp"

#include "archive/files.hpp"
#include "archive/layout.hpp"
#include "base/fd_io.hpp"
#include "base/try.hpp"

namespace worker {

mm::Result<void> write_terminal(const std::filesystem::path& archive_dir, const State& state) {
  const std::string text = encode_terminal(state);
  auto temp = TRY(archive::io::TempFile::create(archive_dir));
  TRY(mm::write_all(temp.fd(), text.data(), text.size()));
  TRY(mm::full_sync(temp.fd()));
  TRY(archive::io::rename_noreplace(temp.path(), archive_dir / archive::TERMINAL_FILE));
  temp.keep();
  return archive::io::sync_directory(archive_dir);
}

}  // namespace worker
