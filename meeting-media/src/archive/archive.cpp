// Archive layout, ownership, fragment naming and sealing, `tracks.json` and recovery.
#include "archive/archive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive/io.hpp"
#include "protocol.hpp"

namespace archive {

using mm::Error;
using mm::Result;
using nlohmann::json;

namespace {

constexpr std::string_view OPEN_SUFFIX = ".wav.open";
constexpr std::string_view SEALED_SUFFIX = ".wav";
constexpr std::string_view FRAGMENT_PREFIXES[] = {"part-", "microphone-part-", "system-part-"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Path components with empty and "." parts left out, as a path's components are compared.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// The names in a folder, in listing order, that `keep` accepts; only those are held.
template <class Keep>
Result<std::vector<std::string>> list_names(const fs::path& root, Keep keep) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return mm::fail_errno(ec.value());
  std::vector<std::string> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return mm::fail_errno(ec.value());
    std::string name = it->path().filename().native();
    if (keep(name)) out.push_back(std::move(name));
  }
  if (ec) return mm::fail_errno(ec.value());
  return out;
}

// ".tmp" followed by 6 ASCII letters or digits.
bool is_temporary_name(std::string_view name) {
  return name.size() == 10 && starts_with(name, ".tmp") &&
         std::all_of(name.begin() + 4, name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

bool is_unfinished_name(std::string_view name) {
  return ends_with(name, OPEN_SUFFIX) && io::valid_utf8(name) &&
         std::any_of(std::begin(FRAGMENT_PREFIXES), std::end(FRAGMENT_PREFIXES),
                     [&](std::string_view p) { return starts_with(name, p); });
}

// Builds a JSON value from SAX events, refusing a key given twice in one object.
class StrictDom : public nlohmann::json_sax<json> {
 public:
  json root;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool key(string_t& k) override {
    if (stack_.back()->contains(k)) {
      error = fmt::format("duplicate field `{}`", k);
      return false;
    }
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

  std::string error = "invalid JSON";

 private:
  json* place(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    top[key_] = std::move(value);
    return &top[key_];
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json value) {
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool leave() {
    stack_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  std::string key_;
};

Result<void> replace_durably(const fs::path& root, const fs::path& target, std::string_view text) {
  auto temp = io::create_temp(root);
  if (!temp) return std::unexpected(temp.error());
  auto fail_and_remove = [&](Error e) -> Result<void> {
    ::unlink(temp->path.c_str());
    return mm::fail(std::move(e));
  };
  if (auto w = io::write_all(temp->fd.get(), text.data(), text.size()); !w)
    return fail_and_remove(w.error());
  if (auto s = io::full_sync(temp->fd.get()); !s) return fail_and_remove(s.error());
  if (::rename(temp->path.c_str(), target.c_str()) != 0)
    return fail_and_remove(Error::from_errno(errno));
  temp->fd.reset();
  return sync_directory(root);
}

}  // namespace

// ---------------------------------------------------------------- ownership

Result<Archive> Archive::create(const fs::path& root) {
  // Created owner-only from the first moment; the mode is then set exactly.
  if (::mkdir(root.c_str(), 0700) != 0) return mm::fail_errno();
  if (::chmod(root.c_str(), 0700) != 0) return mm::fail_errno();
  return recover(root);
}

Result<Archive> Archive::acquire(const fs::path& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return mm::fail("Recording directory does not exist");
  // Never through a link: the lock (and the file it creates) stays inside the folder.
  auto fd = io::open_regular(root / OWNER_LOCK, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (!fd) return std::unexpected(fd.error());
  int rc;
  do {
    rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return mm::fail(Error::from_errno(errno).context("Recording still has an owner"));
  return Archive(root, std::move(*fd));
}

Result<Archive> Archive::recover(const fs::path& root) {
  auto owned = acquire(root);
  if (!owned) return owned;
  if (path_exists(root / DISCARD_MARKER)) return mm::fail("Recording was discarded");

  // Every writer of a temporary file here holds the ownership lock, so a temporary file that
  // exists now was left by a crash: it is removed, or crashed exports would pile up copies.
  auto temporaries = list_names(root, is_temporary_name);
  if (!temporaries) return std::unexpected(temporaries.error());
  bool removed = false;
  for (const auto& name : *temporaries) {
    const fs::path path = root / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
      removed = true;
  }
  if (removed) {
    if (auto s = sync_directory(root); !s) return std::unexpected(s.error());
  }

  auto unfinished = unsealed_fragments(root);
  if (!unfinished) return std::unexpected(unfinished.error());
  for (const fs::path& fragment : *unfinished) {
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
        if (auto s = sync_directory(root); !s) return std::unexpected(s.error());
        continue;
      }
    }

    if (inspect(fragment)) {
      if (auto c = owned->close_fragment(fragment, true); !c) return std::unexpected(c.error());
      continue;
    }
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    if (length == 0) {
      if (auto c = owned->close_fragment(fragment, false); !c) return std::unexpected(c.error());
      continue;
    }
    if (length < 44) continue;

    unsigned char header[44];
    {
      auto fd = io::open_regular(fragment, O_RDONLY);
      if (!fd) return std::unexpected(fd.error());
      auto got = io::read_full(fd->get(), header, sizeof header);
      if (!got) return std::unexpected(got.error());
      if (*got < sizeof header) return mm::fail("Unfinished fragment changed during recovery");
    }
    unsigned char expected[44];
    io::canonical_header(expected, io::le32(header + 4), io::le32(header + 40));
    if (std::memcmp(header, expected, sizeof header) != 0) continue;
    const std::uint32_t riff = io::le32(header + 4);
    const std::uint32_t data = io::le32(header + 40);
    const bool provisional = riff == PROVISIONAL_RIFF_SIZE && data == PROVISIONAL_DATA_SIZE;

    if (length == 44) {
      if (provisional || (riff == 36 && data == 0)) {
        if (auto c = owned->close_fragment(fragment, false); !c)
          return std::unexpected(c.error());
      }
      continue;
    }
    if (!provisional || length - 44 >= PROVISIONAL_DATA_SIZE || length % 2 != 0) continue;

    // Repair: the real sizes into a copy, which then takes the unfinished name and is sealed.
    if (!sealed) return std::unexpected(sealed.error());
    io::put_le32(header + 4, static_cast<std::uint32_t>(length - 8));
    io::put_le32(header + 40, static_cast<std::uint32_t>(length - 44));
    auto temp = io::create_temp(root);
    if (!temp) return std::unexpected(temp.error());
    auto abandon = [&](Error e) -> Result<Archive> {
      ::unlink(temp->path.c_str());
      return mm::fail(std::move(e));
    };
    {
      auto source = io::open_regular(fragment, O_RDONLY);
      if (!source) return abandon(source.error());
      if (auto w = io::write_all(temp->fd.get(), header, sizeof header); !w)
        return abandon(w.error());
      if (::lseek(source->get(), 44, SEEK_SET) < 0) return abandon(Error::from_errno(errno));
      std::vector<char> buf(1 << 16);
      std::uint64_t copied = 0;
      for (;;) {
        auto got = io::read_full(source->get(), buf.data(), buf.size());
        if (!got) return abandon(got.error());
        if (*got == 0) break;
        if (auto w = io::write_all(temp->fd.get(), buf.data(), *got); !w)
          return abandon(w.error());
        copied += *got;
      }
      if (copied != length - 44) return abandon(Error("Unfinished fragment changed during recovery"));
    }
    if (auto s = io::full_sync(temp->fd.get()); !s) return abandon(s.error());
    if (::rename(temp->path.c_str(), fragment.c_str()) != 0)
      return abandon(Error::from_errno(errno));
    temp->fd.reset();
    if (auto s = sync_directory(root); !s) return std::unexpected(s.error());
    if (auto c = owned->close_fragment(fragment, true); !c) return std::unexpected(c.error());
  }
  return owned;
}

// ---------------------------------------------------------------- tracks

std::string encode_tracks(const Tracks& tracks) {
  std::string out = R"({"offsets":[)";
  for (std::size_t i = 0; i < tracks.offsets.size(); ++i) {
    if (i) out += ',';
    out += tracks.offsets[i] ? fmt::format("{}", *tracks.offsets[i]) : std::string("null");
  }
  out += R"(],"relative_drift_ppm":)";
  out += tracks.relative_drift_ppm ? worker::format_number(*tracks.relative_drift_ppm) : "null";
  out += '}';
  return out;
}

Result<Tracks> decode_tracks(std::string_view text) {
  StrictDom dom;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return mm::fail(e.what());
  }
  if (!ok) return mm::fail(dom.error);

  const json* offsets = nullptr;
  const json* drift = nullptr;
  if (dom.root.is_object()) {
    auto o = dom.root.find("offsets");
    if (o == dom.root.end()) return mm::fail("missing field `offsets`");
    offsets = &*o;
    auto d = dom.root.find("relative_drift_ppm");
    if (d != dom.root.end()) drift = &*d;
  } else if (dom.root.is_array()) {
    if (dom.root.size() != 2) return mm::fail("invalid length for archive tracks");
    offsets = &dom.root[0];
    drift = &dom.root[1];
  } else {
    return mm::fail("invalid type for archive tracks");
  }

  Tracks tracks;
  if (!offsets->is_array()) return mm::fail("invalid type for `offsets`");
  for (const json& entry : *offsets) {
    if (entry.is_null())
      tracks.offsets.emplace_back();
    else if (entry.is_number_unsigned())
      tracks.offsets.emplace_back(entry.get<std::uint64_t>());
    else
      return mm::fail("invalid offset in archive tracks");
  }
  if (drift && !drift->is_null()) {
    if (!drift->is_number()) return mm::fail("invalid type for `relative_drift_ppm`");
    tracks.relative_drift_ppm = drift->get<double>();
  }
  return tracks;
}

Result<void> persist_tracks(const fs::path& root,
                            const std::vector<std::optional<std::uint64_t>>& offsets,
                            std::optional<double> relative_drift_ppm) {
  Tracks tracks{offsets, relative_drift_ppm};
  if (tracks.relative_drift_ppm && !std::isfinite(*tracks.relative_drift_ppm))
    tracks.relative_drift_ppm.reset();
  return replace_durably(root, root / TRACKS_FILE, encode_tracks(tracks));
}

Result<void> Archive::configure_tracks(std::size_t count) const {
  return persist_tracks(root_, std::vector<std::optional<std::uint64_t>>(count), std::nullopt);
}

Recorder Archive::start_recorder(std::size_t count) const {
  struct State {
    fs::path root;
    std::mutex lock;
    std::vector<std::optional<std::uint64_t>> offsets;
  };
  auto state = std::make_shared<State>();
  state->root = root_;
  state->offsets.resize(count);
  return [state](std::size_t track, std::uint64_t offset) -> Result<void> {
    std::lock_guard guard(state->lock);
    if (track >= state->offsets.size()) return mm::fail("Invalid archive track");
    state->offsets[track] = offset;
    return persist_tracks(state->root, state->offsets, std::nullopt);
  };
}

Result<Tracks> Archive::tracks(const fs::path& root) {
  const fs::path file = root / TRACKS_FILE;
  if (!path_exists(file)) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return mm::fail_errno(ec.value());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (starts_with(name, "microphone-part-") || starts_with(name, "system-part-"))
        return mm::fail("Missing archive track metadata");
    }
    return Tracks{{std::uint64_t{0}}, std::nullopt};
  }
  auto fd = io::open_regular(file, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  char buf[4096];
  for (;;) {
    auto got = io::read_full(fd->get(), buf, sizeof buf);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    text.append(buf, *got);
  }
  auto tracks = decode_tracks(text);
  if (!tracks) return tracks;
  if (tracks->offsets.empty() || tracks->offsets.size() > 2)
    return mm::fail("Invalid archive tracks");
  return tracks;
}

std::vector<std::string> Archive::prefixes(const fs::path& root) {
  if (path_exists(root / TRACKS_FILE)) return {TRACK_PREFIXES[0], TRACK_PREFIXES[1]};
  return {""};
}

// ---------------------------------------------------------------- fragments

namespace {
// Every '%' doubled, so a muxer's pattern substitution leaves the folder alone.
std::string escape_percent(const fs::path& p) {
  // Bytes that are not UTF-8 are kept as they are, so the pattern still names this folder.
  std::string out;
  for (char c : p.native()) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}
}  // namespace

std::string Archive::location_pattern() const {
  return (fs::path(escape_percent(root_)) / "part-%08d.wav.open").native();
}

std::string Archive::track_location_pattern(std::size_t track) const {
  return (fs::path(escape_percent(root_)) /
          (std::string(TRACK_PREFIXES[track < 2 ? track : 0]) + "part-%08d.wav.open"))
      .native();
}

Result<fs::path> Archive::sealed_fragment_path(const fs::path& root, const fs::path& fragment) {
  if (!fragment.has_parent_path() || components(fragment.parent_path()) != components(root))
    return mm::fail("Fragment is outside its archive");
  std::string name = fragment.filename().native();
  if (name.empty() || !io::valid_utf8(name)) return mm::fail("Invalid fragment name");
  std::string_view rest = name;
  while (starts_with(rest, "microphone-")) rest.remove_prefix(std::strlen("microphone-"));
  while (starts_with(rest, "system-")) rest.remove_prefix(std::strlen("system-"));
  if (rest.size() < 14 || !starts_with(rest, "part-") || !ends_with(rest, OPEN_SUFFIX))
    return mm::fail("Not an open fragment");
  if (rest.size() != 22 ||
      !std::all_of(rest.begin() + 5, rest.begin() + 13, [](char c) { return c >= '0' && c <= '9'; }))
    return mm::fail("Invalid fragment index");
  fs::path sealed = fragment;
  sealed.replace_extension();
  if (path_exists(sealed)) return mm::fail("Refusing to overwrite a sealed fragment");
  return sealed;
}

Result<void> Archive::close_fragment(const fs::path& fragment, bool seal) const {
  auto sealed = sealed_fragment_path(root_, fragment);
  if (!sealed) return std::unexpected(sealed.error());
  if (!seal) {
    if (::unlink(fragment.c_str()) != 0) return mm::fail_errno();
    return sync_directory(root_);
  }
  if (auto v = inspect(fragment); !v) return mm::fail(v.error().context("Validating closed fragment"));
  {
    auto fd = io::open_regular(fragment, O_RDWR);
    if (!fd) return mm::fail(fd.error().context("Opening closed fragment for durable flush"));
    if (auto s = io::full_sync(fd->get()); !s)
      return mm::fail(s.error().context("Flushing closed fragment"));
  }
  if (auto r = io::rename_noreplace(fragment, *sealed); !r)
    return mm::fail(r.error().context("Committing sealed fragment filename"));
  return sync_directory(root_);
}

Result<std::vector<fs::path>> Archive::unsealed_fragments(const fs::path& root) {
  auto names = list_names(root, is_unfinished_name);
  if (!names) return std::unexpected(names.error());
  std::vector<fs::path> out;
  out.reserve(names->size());
  for (const auto& name : *names) out.push_back(root / name);
  return out;
}

Result<std::vector<fs::path>> Archive::track_fragments(const fs::path& root,
                                                       const std::string& prefix) {
  const std::string lead = prefix + "part-";
  auto names = list_names(root, [&](std::string_view name) {
    return starts_with(name, lead) && (ends_with(name, SEALED_SUFFIX) || ends_with(name, OPEN_SUFFIX)) &&
           io::valid_utf8(name);
  });
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> sealed, all;
  for (auto& name : *names) {
    if (ends_with(name, SEALED_SUFFIX)) sealed.push_back(name);
  }
  std::sort(sealed.begin(), sealed.end());
  const std::size_t sealed_count = sealed.size();
  all = sealed;
  for (auto& name : *names) {
    if (ends_with(name, OPEN_SUFFIX) && is_unfinished_name(name)) all.push_back(std::move(name));
  }
  names->clear();
  std::sort(all.begin(), all.end());

  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& file_name = all[i];
    std::string_view name = file_name;
    while (ends_with(name, ".open")) name.remove_suffix(5);
    const bool in_place = name == fmt::format("{}{:08d}.wav", lead, i);
    const bool sealed_here = i >= sealed_count || ends_with(file_name, SEALED_SUFFIX);
    if (!in_place || !sealed_here)
      return mm::fail("Missing or invalid sealed fragment; refusing to compress the timeline");
  }
  std::vector<fs::path> out;
  out.reserve(sealed.size());
  for (const auto& name : sealed) out.push_back(root / name);
  return out;
}

// ---------------------------------------------------------------- storage and validation

Result<void> sync_directory(const fs::path& folder) {
  auto fd = io::open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return io::full_sync(fd->get());
}

Result<io::WavLayout> io::fragment_layout(int fd) {
  unsigned char head[8];
  auto got = io::pread_full(fd, head, sizeof head, 0);
  if (!got) return std::unexpected(got.error());
  if (*got < sizeof head) return mm::fail("failed to fill whole buffer");
  if (std::memcmp(head, "RIFF", 4) != 0) return mm::fail("Fragment is not a RIFF WAV");
  auto length = io::file_length(fd);
  if (!length) return std::unexpected(length.error());
  if (static_cast<std::uint64_t>(io::le32(head + 4)) + 8 != *length)
    return mm::fail("Fragment length is not finalized");
  auto layout = io::read_wav_layout(fd, *length);
  if (!layout) return layout;
  if (layout->format != 1 || layout->channels != 1 || layout->sample_rate != SAMPLE_RATE ||
      layout->bits != 16 || layout->block_align != 2 || layout->data_size < 2)
    return mm::fail("Invalid archive fragment");
  return layout;
}

Result<std::uint64_t> inspect(const fs::path& file) {
  auto fd = io::open_regular(file, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto layout = io::fragment_layout(fd->get());
  if (!layout) return std::unexpected(layout.error());
  // Read every sample: the data must be readable to its declared end.
  std::vector<char> buf(1 << 16);
  std::uint64_t left = layout->data_size / 2 * 2;
  std::uint64_t pos = layout->data_offset;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto got = io::pread_full(fd->get(), buf.data(), want, pos);
    if (!got) return std::unexpected(got.error());
    if (*got < want) return mm::fail("WAV data chunk is shorter than its declared size");
    left -= want;
    pos += want;
  }
  return layout->data_size / 2;
}

Result<void> validate_wav(const fs::path& file) {
  auto frames = inspect(file);
  if (!frames) return std::unexpected(frames.error());
  return {};
}

}  // namespace archive
