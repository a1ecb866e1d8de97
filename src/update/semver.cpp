/*
 * Parses strict semantic versions and puts them in a total preorder. The parser cuts off build
 * metadata, then the pre-release part, and requires three numbers in what remains. Comparison goes
 * through the numbers, the pre-release and the build metadata, stopping at the first difference.
 * Both dotted lists use the same identifier comparison, which copes with numbers too long for 64
 * bits.
 */
#include "update/semver.hpp"

#include <algorithm>
#include <cctype>

namespace update {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

std::optional<std::uint64_t> numeric(std::string_view s) {
  // "0" is valid, but "01" is refused as a leading zero.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At v = 1844674407370955161 a next digit of 5 reaches
    // exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2", and empty text gives one empty piece;
// the callers' checks then reject them.
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers compare as numbers and rank below alphanumeric ones, which compare as
// ASCII text.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Build identifiers may have leading zeros and any length, so they are compared as text: "007"
    // becomes "7", and "000" keeps its last "0". After that the longer number is the larger, as
    // with "10" and "9".
    auto x = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    auto y = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x.compare(y) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the shorter list ranks lower: "alpha" comes before
  // "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::string_view current_version() {
  return TOVRANE_VERSION;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The plus is cut first because build metadata may contain dashes: in "1.0.0+a-b" the dash does
  // not start a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = split_dots(core.substr(plus + 1));
    for (const auto& id : v.build)
      if (!is_identifier(id)) return std::nullopt;
    core = core.substr(0, plus);
  }
  // The first dash splits, so "1.0.0-a-b" has the single pre-release identifier "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = split_dots(core.substr(dash + 1));
    for (const auto& id : v.pre) {
      if (!is_identifier(id)) return std::nullopt;
      if (is_digits(id) && !numeric(id)) return std::nullopt;  // leading zero or overflow
    }
    core = core.substr(0, dash);
  }
  auto parts = split_dots(core);
  if (parts.size() != 3) return std::nullopt;
  auto major = numeric(parts[0]), minor = numeric(parts[1]), patch = numeric(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release it leads to.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  // Versions can tie without being the same text: 0.6.17+7 and 0.6.17+07 compare equal.
  return compare_lists(a.build, b.build);
}

}  // namespace update
