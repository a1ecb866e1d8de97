// Whole transfers on a file descriptor: every call here finishes what it was asked for (or
// fails with the errno), retrying after a signal interrupts it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"

namespace mm {

// Writes all `size` bytes; a write that takes none is EIO.
Result<void> write_all(int fd, const void* data, std::size_t size);
// Reads up to `size` bytes, fewer only at the end of the file.
Result<std::size_t> read_full(int fd, void* data, std::size_t size);
// The same from `offset`, leaving the file position alone.
Result<std::size_t> pread_full(int fd, void* data, std::size_t size, std::uint64_t offset);
// fsync.
Result<void> full_sync(int fd);

}  // namespace mm
