/*
 * Checks installers against a detached Ed25519 signature and the key compiled into the program.
 * Two paths meet in `verify_descriptor`: `verify_installer_signature` checks the installer where
 * it lies, while `copy_verified_installer` hands open descriptors to `copy_verified_installer_at`,
 * which copies first and checks the copy. Both read the signature file before they open the
 * installer. Failures come back as texts, and on the copying path they also carry a flag that
 * tells a refused installer from a local fault.
 */
#include "update/signature.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/private_files.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"
#include "core/libcrypto.hpp"
#include "update/install/tree_copy.hpp"

#ifndef TOVRANE_UPDATE_PUBLIC_KEY
#define TOVRANE_UPDATE_PUBLIC_KEY ""
#endif

namespace update {
namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = std::tuple_size_v<Signature>;
// A signature file is read only this far: anything longer is not a signature.
constexpr std::size_t SIGNATURE_READ_LIMIT = 4096;

// Decodes two digits at a time, upper or lower case: "4F" gives 4 * 16 + 15 = 79. An odd length or
// a foreign character gives nullopt, while an empty text gives an empty vector, so callers check
// the decoded length themselves.
std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

// Takes the oldest queued error and drops the rest, so a later call cannot report a leftover of
// this failure. Call it before anything else that touches OpenSSL's error queue.
std::string openssl_error() {
  unsigned long code = libcrypto::api().ERR_get_error();
  libcrypto::api().ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  libcrypto::api().ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { libcrypto::api().EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { libcrypto::api().EVP_MD_CTX_free(ctx); }
};

// A read-only mapping of a whole file; unmapped on destruction.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  // A null address means nothing was mapped, as for an empty file, so there is nothing to unmap.
  // `MAP_FAILED` is not null and must be turned away before a Mapping is built.
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

bool not_regular(const private_files::ReadError& error) {
  return error.stage == private_files::ReadError::Stage::NotRegular;
}

// Why a file could not be opened: the system's text, or "not a regular file".
std::string why_not_opened(const private_files::ReadError& error) {
  return not_regular(error) ? std::string("not a regular file") : error.code.message();
}

// The regular file at `path`, never through a link at its last component.
std::expected<sys::UniqueFd, std::string> open_regular(const std::filesystem::path& path, struct stat& st) {
  auto fd = private_files::open_regular_file(path, st);
  if (!fd) return std::unexpected(why_not_opened(fd.error()));
  return std::move(*fd);
}

std::expected<Signature, std::string> read_signature(const std::filesystem::path& path) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return std::unexpected(fmt::format("Missing signature: {}: {}", path.string(), fd.error()));
  std::vector<unsigned char> bytes(SIGNATURE_READ_LIMIT);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("Unreadable signature: {}", sys::errno_message()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The length must match exactly: 64 bytes followed by a newline are 65 and are refused.
  if (got != SIGNATURE_BYTES)
    return std::unexpected(fmt::format("Invalid signature: {} bytes instead of {}", got, SIGNATURE_BYTES));
  Signature signature{};
  std::copy_n(bytes.begin(), SIGNATURE_BYTES, signature.begin());
  return signature;
}

constexpr const char* NO_KEY = "This build has no update signing key; installers cannot be verified";

// The build's key: empty when it has none.
std::optional<std::vector<unsigned char>> build_key() {
#ifdef TOVRANE_TEST_BUILD
  // Test builds play a build made without a key (a seam that can only refuse more).
  if (std::getenv("TOVRANE_TEST_WITHOUT_UPDATE_KEY") != nullptr) return std::nullopt;
#endif
  auto key = from_hex(TOVRANE_UPDATE_PUBLIC_KEY);
  // A key that does not decode and one of the wrong length both count as no key, so a malformed
  // one refuses installers before OpenSSL sees it.
  if (!key || key->size() != KEY_BYTES) return std::nullopt;
  return key;
}

// Nothing when `signature` signs the `size` bytes of `fd` by the build's key.
std::expected<void, std::string> verify_descriptor(int fd, std::size_t size, const Signature& signature) {
  // The key comes first, so a build without one answers with NO_KEY before the file is mapped. An
  // empty file is not mapped at all, since mmap refuses a length of zero.
  auto key_bytes = build_key();
  if (!key_bytes) return std::unexpected(std::string(NO_KEY));
  // Ed25519 signs the whole message in one pass; a mapping gives it the bytes without copying
  // an installer of hundreds of megabytes into memory.
  void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED)
    return std::unexpected(fmt::format("Failed to read installer: {}", sys::errno_message()));
  // Built before the key and the context, so it is destroyed after them and the bytes stay mapped
  // through the check.
  Mapping mapping(mapped, size);

  std::unique_ptr<EVP_PKEY, PkeyFree> key(libcrypto::api().EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()));
  if (!key) return std::unexpected(fmt::format("Invalid update signing key: {}", openssl_error()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(libcrypto::api().EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing, and OpenSSL expects null there.
  if (!ctx || libcrypto::api().EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::unexpected(fmt::format("Signature check unavailable: {}", openssl_error()));
  // Gives an empty message a valid address, since the mapping's is null then; with a size of 0 the
  // byte is not read.
  static const unsigned char EMPTY = 0;
  const int verdict = libcrypto::api().EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                                        size == 0 ? &EMPTY : mapping.bytes(), size);
  // EVP_DigestVerify answers 1 for a match, 0 for a mismatch and may answer a negative value on
  // other errors, so anything but 1 is a refusal. Clearing the queue keeps `openssl_error` from
  // reporting this failure later for an unrelated one.
  if (verdict != 1) {
    libcrypto::api().ERR_clear_error();
    return std::unexpected(std::string("Invalid signature: the installer does not match its signature"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_signing_key() {
  if (!build_key()) return std::unexpected(std::string(NO_KEY));
  return {};
}

std::filesystem::path signature_path_for(const std::filesystem::path& installer) {
  auto path = installer;
  path += ".sig";
  return path;
}

// Checks the file in place and closes it on return, so the result speaks for the bytes read here
// and not for a later opening of the same path.
std::expected<void, std::string> verify_installer_signature(const std::filesystem::path& installer) {
  auto signature = TRY(read_signature(signature_path_for(installer)));
  struct stat st {};
  auto fd = open_regular(installer, st);
  if (!fd) return std::unexpected(fmt::format("Failed to open installer: {}", fd.error()));
  return verify_descriptor(fd->get(), static_cast<std::size_t>(st.st_size), signature);
}

std::string signature_to_hex(const Signature& signature) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(signature.size() * 2);
  for (unsigned char byte : signature) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0xF];
  }
  return out;
}

// Accepts digits of either case, though `signature_to_hex` writes lower case; any length but 128
// digits gives nullopt.
std::optional<Signature> signature_from_hex(std::string_view hex) {
  auto bytes = from_hex(hex);
  if (!bytes || bytes->size() != SIGNATURE_BYTES) return std::nullopt;
  Signature signature{};
  std::copy_n(bytes->begin(), SIGNATURE_BYTES, signature.begin());
  return signature;
}

std::expected<sys::UniqueFd, InstallerCheckError> copy_verified_installer_at(int installer,
                                                                             int private_folder,
                                                                             const Signature& signature) {
  auto local_fault = [](std::string what) {
    return std::unexpected(InstallerCheckError{fmt::format("Failed to copy installer: {}", what), false});
  };
  // The size first: a file that cannot be an installer is refused before a byte is copied.
  struct stat st {};
  if (::fstat(installer, &st) != 0) return local_fault(sys::errno_message());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(InstallerCheckError{"Failed to open installer: not a regular file", true});
  // INSTALLER_LIMIT is 8 << 30, or 8589934592 bytes; a file of exactly that size still passes.
  if (static_cast<std::uint64_t>(st.st_size) > INSTALLER_LIMIT)
    return std::unexpected(InstallerCheckError{
        fmt::format("The installer is too large: {} bytes, at most {}", st.st_size, INSTALLER_LIMIT), true});
  // The caller's descriptor may stand anywhere in the file, and this moves the offset for whoever
  // shares that open file.
  if (::lseek(installer, 0, SEEK_SET) != 0) return local_fault(sys::errno_message());

  // O_EXCL makes an existing file or link of that name an error, so the folder must not hold an
  // earlier copy. O_RDWR is needed because the same descriptor is written, then mapped for
  // reading.
  sys::UniqueFd out(::openat(private_folder, VERIFIED_INSTALLER_NAME,
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return local_fault(sys::errno_message());
  // The limit holds while copying too: the file may grow meanwhile.
  if (auto copied = copy_file_contents(installer, out.get(), INSTALLER_LIMIT); !copied)
    return local_fault(copied.error());
  // The copy is measured afresh, since the source's size in `st` may no longer fit what was
  // copied.
  struct stat copied {};
  if (::fstat(out.get(), &copied) != 0) return local_fault(sys::errno_message());
  if (auto verified = verify_descriptor(out.get(), static_cast<std::size_t>(copied.st_size), signature);
      !verified)
    return std::unexpected(InstallerCheckError{verified.error(), true});
  if (::lseek(out.get(), 0, SEEK_SET) != 0) return local_fault(sys::errno_message());
  return out;
}

std::expected<VerifiedInstaller, InstallerCheckError> copy_verified_installer(
    const std::filesystem::path& installer, const std::filesystem::path& private_folder) {
  auto signature = read_signature(signature_path_for(installer));
  if (!signature) return std::unexpected(InstallerCheckError{signature.error(), true});

  // A link, or something other than a file, where the download was is not ours; a file that
  // merely cannot be opened now may be tried again.
  struct stat st {};
  auto opened = private_files::open_regular_file(installer, st);
  if (!opened) {
    const auto& error = opened.error();
    return std::unexpected(
        InstallerCheckError{fmt::format("Failed to open installer: {}", why_not_opened(error)),
                            not_regular(error) || error.code == std::errc::too_many_symbolic_link_levels});
  }
  // O_NOFOLLOW with O_DIRECTORY refuses a link or a non-directory in the folder's place, and
  // `openat` then works on this descriptor even if the path is renamed.
  sys::UniqueFd folder(::open(private_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder)
    return std::unexpected(
        InstallerCheckError{fmt::format("Failed to copy installer: {}", sys::errno_message()), false});
  auto copy = copy_verified_installer_at(opened->get(), folder.get(), *signature);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // `file` is the descriptor that was verified; opening `path` again looks the name up anew.
  return VerifiedInstaller{private_folder / VERIFIED_INSTALLER_NAME, std::move(*copy), *signature};
}

}  // namespace update
