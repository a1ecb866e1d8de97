// Recovery of an archive after a crash: leftover temporary files go, and each unfinished
// fragment is sealed, repaired (its real sizes written into its header), deleted when it
// holds nothing, or left alone when it cannot be read as a fragment.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "archive/archive.hpp"
#include "archive/files.hpp"
#include "archive/fragments.hpp"
#include "archive/wav.hpp"
#include "base/fd_io.hpp"
#include "base/try.hpp"

namespace archive {
namespace {

// Every writer of a temporary file holds the ownership lock, so a temporary file that exists
// when ownership is taken was left by a crash: it is removed, or crashed exports would pile
// up copies.
mm::Result<void> remove_temporaries(const fs::path& root) {
  bool removed = false;
  for (const auto& name : TRY(io::list_names(root, is_temporary_name))) {
    const fs::path path = root / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) removed = true;
  }
  if (removed) TRY(io::sync_directory(root));
  return {};
}

// The fragment's samples behind `header` (its real sizes) in a copy that then takes the
// fragment's name. `length` is the fragment's size as found.
mm::Result<void> rewrite_with_header(const fs::path& root, const fs::path& fragment,
                                     const unsigned char header[44], std::uint64_t length) {
  auto temp = TRY(io::TempFile::create(root));
  {
    auto source = TRY(io::open_regular(fragment, O_RDONLY));
    TRY(mm::write_all(temp.fd(), header, 44));
    if (::lseek(source.get(), 44, SEEK_SET) < 0) return mm::fail_errno();
    std::vector<char> buf(1 << 16);
    std::uint64_t copied = 0;
    for (;;) {
      const std::size_t got = TRY(mm::read_full(source.get(), buf.data(), buf.size()));
      if (got == 0) break;
      TRY(mm::write_all(temp.fd(), buf.data(), got));
      copied += got;
    }
    if (copied != length - 44) return mm::fail("Unfinished fragment changed during recovery");
  }
  TRY(mm::full_sync(temp.fd()));
  if (::rename(temp.path().c_str(), fragment.c_str()) != 0) return mm::fail_errno();
  temp.keep();
  return {};
}

}  // namespace

mm::Result<Archive> Archive::recover(const fs::path& root) {
  auto owned = TRY(acquire(root));
  if (io::exists(root / DISCARD_MARKER)) return mm::fail("Recording was discarded");
  TRY(remove_temporaries(root));

  for (const fs::path& fragment : TRY(unsealed_fragments(root))) {
    struct stat st;
    if (::lstat(fragment.c_str(), &st) != 0) return mm::fail_errno();
    if (!S_ISREG(st.st_mode)) continue;

    // A seal cut short between its new link and the removal of the old name leaves both
    // names on one file: only the old name has to go.
    auto sealed = sealed_fragment_path(root, fragment);
    if (!sealed) {
      struct stat sealed_st;
      auto candidate = fs::path(fragment).replace_extension();
      if (::lstat(candidate.c_str(), &sealed_st) == 0 && sealed_st.st_ino == st.st_ino &&
          sealed_st.st_dev == st.st_dev) {
        if (::unlink(fragment.c_str()) != 0) return mm::fail_errno();
        TRY(io::sync_directory(root));
        continue;
      }
    }

    if (inspect(fragment)) {
      TRY(owned.seal_fragment(fragment));
      continue;
    }
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    if (length == 0) {
      TRY(owned.delete_fragment(fragment));
      continue;
    }
    if (length < 44) continue;

    unsigned char header[44];
    {
      auto fd = TRY(io::open_regular(fragment, O_RDONLY));
      if (TRY(mm::read_full(fd.get(), header, sizeof header)) < sizeof header)
        return mm::fail("Unfinished fragment changed during recovery");
    }
    unsigned char expected[44];
    canonical_header(expected, le32(header + 4), le32(header + 40));
    if (std::memcmp(header, expected, sizeof header) != 0) continue;
    const std::uint32_t riff = le32(header + 4);
    const std::uint32_t data = le32(header + 40);
    const bool provisional = riff == PROVISIONAL_RIFF_SIZE && data == PROVISIONAL_DATA_SIZE;

    if (length == 44) {
      if (provisional || (riff == 36 && data == 0)) TRY(owned.delete_fragment(fragment));
      continue;
    }
    if (!provisional || length - 44 >= PROVISIONAL_DATA_SIZE || length % 2 != 0) continue;

    // Repair: the real sizes into a copy, which then takes the unfinished name and is sealed.
    if (!sealed) return mm::fail(sealed.error());
    put_le32(header + 4, static_cast<std::uint32_t>(length - 8));
    put_le32(header + 40, static_cast<std::uint32_t>(length - 44));
    TRY(rewrite_with_header(root, fragment, header, length));
    TRY(io::sync_directory(root));
    TRY(owned.seal_fragment(fragment));
  }
  return owned;
}

}  // namespace archive
