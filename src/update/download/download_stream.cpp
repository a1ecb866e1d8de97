// The body of an accepted response, written to the installer file as it arrives, and the
// checks of what ended up on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/console.hpp"
#include "base/logging.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "update/download/download_run.hpp"
#include "update/signature.hpp"

namespace update {

void DownloadRun::mark_complete(std::uint64_t size) {
  auto state = panic_guard::lock_recovered(progress_, PROGRESS_LOCK_LABEL);
  // A newer download owns the record once the ids differ, and an old run must not mark that one as
  // done.
  if (state->download_id != id_) return;
  state->downloaded = size;
  state->total = size;
  state->percent = 100;
  state->done = true;
  // Text for the page and the installation: invalid UTF-8 in the path is replaced.
  state->file_path = utf8::replace_invalid_bytes(target_.string());
}

Outcome DownloadRun::size_overrun(std::uint64_t size, std::uint64_t expected) {
  const std::string error = fmt::format("Downloaded file size {} exceeded expected {} bytes", size, expected);
  console::err("⚠️  {}", error);
  return restart_next_attempt(error);
}

// Prepares an attempt before any body byte is read: progress first, then the file, then the resume
// record. Writing the record ahead of the body means an interrupted transfer already has one
// beside its bytes. A file or record that cannot be written leaves the loop, while network trouble
// in stream asks for another attempt.
Outcome DownloadRun::accept(http::Exchange& x, std::uint64_t offset, std::optional<std::uint64_t> known_total,
                            bool append) {
  const std::uint64_t expected_total = known_total.value_or(page_size_);
  {
    auto state = panic_guard::lock_recovered(progress_, PROGRESS_LOCK_LABEL);
    if (state->download_id != id_) return Finished{};
    state->downloaded = offset;
    // The total never starts below the bytes held: resuming at 700 with an unknown size (0) gives
    // a total of 700.
    state->total = std::max(offset, expected_total);
    state->percent = percent_of(state->downloaded, state->total);
    state->attempt = attempt_no_;
    state->resume_offset = offset;
  }
  auto fd = open_download_file(target_, append);
  if (!fd) {
    last_error_ = fmt::format("Failed to create file: {}", fd.error());
    console::err("⚠️  {}", last_error_);
    fatal_ = true;
    return LeaveLoop{};
  }
  PartialDownloadMeta meta{
      url_, expected_etag_,
      known_total ? known_total : (page_size_ != 0 ? std::optional(page_size_) : std::nullopt)};
  if (auto written = write_partial_meta(target_, meta); !written) {
    last_error_ = fmt::format("Failed to write download metadata: {}", written.error());
    console::err("⚠️  {}", last_error_);
    fatal_ = true;
    return LeaveLoop{};
  }
  return stream(x, std::move(*fd), offset, known_total);
}

Outcome DownloadRun::stream(http::Exchange& x, sys::UniqueFd fd, std::uint64_t offset,
                            std::optional<std::uint64_t> known_total) {
  // A body without a length (or one longer than its range) would otherwise be written until
  // the disk is full.
  const std::uint64_t expected = known_total.value_or(page_size_);
  const std::uint64_t limit = expected != 0 ? expected : INSTALLER_LIMIT;
  std::uint64_t held = offset;
  int write_errno = 0;
  // The sink can only answer false, which next_chunk reports as stopped; these flags tell the loop
  // below why.
  bool superseded = false;
  bool overrun = false;
  // One progress line per step of 5 percent, however many chunks arrive within it.
  std::optional<std::uint8_t> logged_percent;
  const http::Sink sink = [&](std::string_view bytes) {
    // Written as a subtraction so the sum cannot overflow, with held > limit tested first so the
    // subtraction cannot wrap. With limit 1000 and held 900, a chunk of 100 passes and one of 101
    // is refused whole.
    if (held > limit || bytes.size() > limit - held) {
      // Counted although nothing is written, so the overrun message gives the size that arrived,
      // 1001 in that case, not the 900 on disk.
      held += bytes.size();
      overrun = true;
      return false;
    }
    held += bytes.size();
    if (auto written = sys::write_all(fd.get(), bytes); !written) {
      write_errno = written.error();
      return false;
    }
    std::uint64_t downloaded = 0, total = 0;
    std::uint8_t percent = 0;
    {
      auto state = panic_guard::lock_recovered(progress_, PROGRESS_LOCK_LABEL);
      if (state->download_id != id_) {
        superseded = true;
        return false;
      }
      state->downloaded += bytes.size();
      state->percent = percent_of(state->downloaded, state->total);
      downloaded = state->downloaded;
      total = state->total;
      percent = state->percent;
    }
    // The empty start value lets 0 percent print once. A chunk that jumps from 4 to 6 percent
    // prints nothing for 5.
    if (percent % 5 == 0 && logged_percent != percent) {
      logged_percent = percent;
      console::out("📥 Download: {} / {} ({}%)", downloaded, total, percent);
    }
    return true;
  };

  for (;;) {
    if (stopped()) {
      cancelled();
      return Finished{};
    }
    // The deadline is renewed on each pass, so it limits the silence between chunks and not the
    // length of the whole download.
    switch (x.next_chunk(http::Clock::now() + t_.chunk_stall, sink)) {
      case http::Chunk::data:
        continue;
      case http::Chunk::stopped:
        // Supersession and overrun are ruled out first; what remains is a failed write, the one
        // case in which write_errno is set.
        if (superseded) return Finished{};
        if (overrun) {
          // Closed first, because the restart deletes this file.
          fd.reset();
          return size_overrun(held, limit);
        }
        last_error_ = fmt::format("Failed to write chunk: {} (os error {})", sys::errno_message(write_errno),
                                  write_errno);
        console::err("⚠️  {}", last_error_);
        fatal_ = true;
        return LeaveLoop{};
      case http::Chunk::cancelled:
        console::err("⚠️  Download cancelled while reading stream");
        cancelled();
        return Finished{};
      case http::Chunk::deadline:
        last_error_ = fmt::format(
            "Download stalled: no data for {} seconds. The connection went quiet without finishing; it will resume from where it stopped.",
            NOMINAL_STALL_SECONDS);
        console::err("⚠️  Chunk read timeout");
        // The file and its record stay in place here, so the next attempt can continue from the
        // bytes held.
        retry_report();
        return NextAttempt{};
      case http::Chunk::failed: {
        const auto& failure = x.failure();
        if (failure.kind == http::Failure::Kind::timeout)
          last_error_ =
              "Download timed out: the connection went quiet before the file finished. It will resume from where it stopped.";
        else if (failure.kind == http::Failure::Kind::body)
          last_error_ = "Network error: connection interrupted (check your internet)";
        else
          last_error_ = fmt::format("Failed to read chunk: {}", failure.text);
        console::err("⚠️  Stream error: {}", last_error_);
        retry_report();
        return NextAttempt{};
      }
      case http::Chunk::end:
        // Leaves only the switch; the break after it leaves the loop, which the continue for data
        // skips.
        break;
    }
    break;
  }

  // Some file systems report a delayed write error only at close, so the result is checked before
  // the file counts as complete.
  if (fd.close() != 0) {
    last_error_ = fmt::format(
        "Failed to flush the download to {}. The disk refused the write — check free space and permissions on the updates directory.",
        target_.string());
    console::err("⚠️  {}", last_error_);
    fatal_ = true;
    return LeaveLoop{};
  }
  struct stat st {};
  // The size is taken from disk, not from the running count. A failed lstat gives 0, which falls
  // short of any non-zero expected size.
  const std::uint64_t size = ::lstat(target_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // With neither a page size nor a known total there is nothing to compare with, and the end of
  // the body is taken as the end of the file.
  if (page_size_ != 0 || known_total) {
    if (size < expected) {
      last_error_ = fmt::format("The connection ended early: got {} of {} bytes", size, expected);
      console::err("⚠️  {}", last_error_);
      retry_report();
      return NextAttempt{};
    }
    if (known_total && size > *known_total) return size_overrun(size, *known_total);
  }
  console::out("✅ Download complete: {} ({}MB)", logging::quoted(target_), size / 1'048'576);
  mark_complete(size);
  return Finished{};
}

}  // namespace update
