// The updater's pure rules: versions, names, header readers, the token rule, URL checks and
// the percent rule.
#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "core/http_status.hpp"
#include "update/check.hpp"
#include "update/config.hpp"
#include "update/download/content_range.hpp"
#include "update/download/download_commands.hpp"
#include "update/download/download_source.hpp"
#include "update/download/github_auth.hpp"
#include "update/download/progress.hpp"
#include "update/download/release_lookup.hpp"
#include "update/semver.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace update;

// A version here is exactly three numbers without leading zeros, then optional pre-release and
// build parts. "1.2.3-01" fails while "1.2.3+build.007" passes, because the leading-zero rule
// covers numeric pre-release parts but not build parts. Nothing is trimmed or stripped: a space or
// a leading "v" makes the text invalid.
TEST(UpdateSemver, StrictParsing) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.6.17", true},    {"1.2.3-alpha.1", true}, {"1.2.3+build.007", true}, {"1.2.3-rc.1+b2", true},
      {"0.6", false},      {"0.6.17.1", false},     {"01.2.3", false},         {"1.02.3", false},
      {"1.2.3-01", false}, {"1.2.3-", false},       {"1.2.3+", false},         {"1.2.3-a..b", false},
      {" 1.2.3", false},   {"1.2.3 ", false},       {"v1.2.3", false},         {"1.2.x", false},
      {"", false},         {"1.2.3-a_b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
}

TEST(UpdateSemver, OrderWithBuildMetadataTieBreak) {
  // Each version ranks above the one before it.
  const char* ascending[] = {"0.6.16",        "0.6.17-alpha",   "0.6.17-alpha.1", "0.6.17-alpha.beta",
                             "0.6.17-beta.2", "0.6.17-beta.11", "0.6.17",         "0.6.17+1",
                             "0.6.17+2",      "0.6.17+10",      "0.6.17+a",       "0.6.18"};
  for (size_t i = 1; i < std::size(ascending); ++i) {
    auto lo = parse_semver(ascending[i - 1]);
    auto hi = parse_semver(ascending[i]);
    // Must be an ASSERT: the comparisons below dereference both optionals.
    ASSERT_TRUE(lo && hi) << ascending[i];
    EXPECT_TRUE(compare_versions(*hi, *lo) > 0) << ascending[i] << " > " << ascending[i - 1];
    // Checked in both directions, so a comparison that is right only for one argument order fails.
    EXPECT_TRUE(compare_versions(*lo, *hi) < 0);
  }
  // Numeric build parts also compare by value, so two different texts can rank as equal: 01 and 1
  // are both one.
  EXPECT_TRUE(compare_versions(*parse_semver("1.0.0+01"), *parse_semver("1.0.0+1")) == 0);
}

// The rows also fix which reason wins. With "0.7" against "bad" both versions are invalid, and the
// latest one is reported. The last row has a newer, valid version but no installer, so has_update
// must stay false.
TEST(UpdateCheckRules, ComparisonReasons) {
  struct Case {
    const char* latest;
    const char* current;
    bool installer;
    bool has_update;
    const char* reason;
  } cases[] = {
      {"0.6.18", "0.6.17", true, true, "newer_version"},
      {"v0.6.18", "0.6.17", true, true, "newer_version"},
      {"0.6.17", "0.6.17", true, false, "not_newer"},
      {"0.6.16", "0.6.17", true, false, "not_newer"},
      {"0.6.17+1", "0.6.17", true, true, "newer_version"},
      {"0.7", "0.6.17", true, false, "invalid_latest_version"},
      {"0.7", "bad", true, false, "invalid_latest_version"},
      {"0.6.18", "bad", true, false, "invalid_current_version"},
      {"0.6.18", "0.6.17", false, false, "unsupported_platform"},
  };
  for (const auto& c : cases) {
    auto got = compare_release(c.latest, c.current, c.installer);
    EXPECT_EQ(got.has_update, c.has_update) << c.latest;
    EXPECT_EQ(got.reason, c.reason) << c.latest;
  }
}

// Both spellings of the version must give the same file name, so a leading "v" never reaches it. A
// platform without an installer gives an empty name, not an error.
TEST(UpdateCheckRules, InstallerNames) {
  EXPECT_EQ(installer_name_for(Platform::linux_x86_64, "Tovrane", "0.6.18"),
            "Tovrane_0.6.18_linux_amd64.squashfs");
  EXPECT_EQ(installer_name_for(Platform::linux_x86_64, "Tovrane", "v0.6.18"),
            "Tovrane_0.6.18_linux_amd64.squashfs");
  EXPECT_EQ(installer_name_for(Platform::macos_x86_64, "Tovrane", "0.6.18"),
            "Tovrane_0.6.18_macOS_amd64.dmg");
  EXPECT_EQ(installer_name_for(Platform::other, "Tovrane", "0.6.18"), "");
  // Holds only when the tests are built for x86-64 Linux.
  EXPECT_EQ(this_platform(), Platform::linux_x86_64);
  // Tied to the program's own version: raising that version means changing this literal too.
  EXPECT_EQ(current_version(), "0.6.17");
}

// A lower-case channel other than "stable" becomes part of the file name. "Beta" is not folded to
// "beta"; like the empty channel, it falls back to the stable manifest.
TEST(UpdateCheckRules, ManifestPerChannelAndVersionSource) {
  EXPECT_EQ(manifest_file_for_channel("stable"), "release.json");
  EXPECT_EQ(manifest_file_for_channel("beta"), "release-beta.json");
  EXPECT_EQ(manifest_file_for_channel("Beta"), "release.json");
  EXPECT_EQ(manifest_file_for_channel("nightly"), "release-nightly.json");
  EXPECT_EQ(manifest_file_for_channel(""), "release.json");
  // The tag carries the "v" and the version does not, whichever spelling the source used.
  auto a = ReleaseVersion::from_source("v0.6.18");
  auto b = ReleaseVersion::from_source("0.6.18");
  EXPECT_EQ(a.version, "0.6.18");
  EXPECT_EQ(a.tag, "v0.6.18");
  EXPECT_EQ(b.version, a.version);
  EXPECT_EQ(b.tag, a.tag);
  // Just one "v" is removed, so "vv1" leaves "v1".
  EXPECT_EQ(ReleaseVersion::from_source("vv1").version, "v1");
}

// 18446744073709551615 is the largest 64-bit value and must be read exactly; one more must give no
// value instead of wrapping to 0. A leading "+" is accepted, while spaces, signs below zero and
// stray characters are not.
TEST(UpdateHeaders, ContentLengthAndStrongTags) {
  struct Len {
    const char* value;
    std::optional<std::uint64_t> want;
  } lengths[] = {{"42", 42},
                 {"+42", 42},
                 {" 42", std::nullopt},
                 {"-1", std::nullopt},
                 {"4a2", std::nullopt},
                 {"18446744073709551615", UINT64_MAX},
                 {"18446744073709551616", std::nullopt},
                 {"", std::nullopt},
                 {"4\x01", std::nullopt}};
  for (const auto& c : lengths) {
    http::Response r;
    r.headers.emplace_back("content-length", c.value);
    EXPECT_EQ(content_length_header(r), c.want) << c.value;
  }
  // Outer spaces go but the quotes stay, since they belong to the tag. Weak tags are dropped in
  // either letter case: they do not promise identical bytes, which joining two partial downloads
  // relies on.
  EXPECT_EQ(normalize_strong_etag(std::string("\"abc\"")), "\"abc\"");
  EXPECT_EQ(normalize_strong_etag(std::string("  \"abc\" ")), "\"abc\"");
  EXPECT_EQ(normalize_strong_etag(std::string("W/\"abc\"")), std::nullopt);
  EXPECT_EQ(normalize_strong_etag(std::string("w/\"abc\"")), std::nullopt);
  // Only the full "W/" prefix marks a weak tag, so a lone "W" is kept as it is.
  EXPECT_EQ(normalize_strong_etag(std::string("W")), "W");
  EXPECT_EQ(normalize_strong_etag(std::string("   ")), std::nullopt);
  EXPECT_EQ(normalize_strong_etag(std::nullopt), std::nullopt);
}

TEST(UpdateHeaders, ContentRanges) {
  auto r = parse_content_range("bytes 400-999/1000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, 400u);
  EXPECT_EQ(r->end, 999u);
  EXPECT_EQ(r->total, 1000u);
  // The unit may be all lower or all upper case, but the mixed "Bytes" in the list below is
  // refused. A "*" total means the size is unknown: the range is still valid and its total is
  // empty.
  r = parse_content_range(" BYTES  400 - 999 / * ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total, std::nullopt);
  // The end is inclusive, so it must be at least the start and below the total: in 999 bytes the
  // last offset is 998, which makes 400-999/999 invalid.
  for (const char* bad : {"bytes 400-399/1000", "bytes 400-999/999", "Bytes 400-999/1000", "bytes 400/1000",
                          "bytes -999/1000", "bytes 400-999", "items 0-1/2"})
    EXPECT_FALSE(parse_content_range(bad)) << bad;
  EXPECT_EQ(parse_unsatisfied_total("bytes */400"), 400u);
  EXPECT_EQ(parse_unsatisfied_total(" BYTES */ +400 "), 400u);
  EXPECT_EQ(parse_unsatisfied_total("bytes 0-1/400"), std::nullopt);
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("bytes 0-999/1000")), "Some(\"bytes 0-999/1000\")");
  // Quotes, backslashes and line breaks are escaped, so a path holding them still fills a single
  // log line.
  EXPECT_EQ(logging::quoted("/h/a \"b\"\\c\n"), "\"/h/a \\\"b\\\"\\\\c\\n\"");
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  // A code without a known phrase gives the bare number, with no trailing space.
  EXPECT_EQ(http::status_text(299), "299");
}

// The host must equal the domain or end in a dot and the domain: "evilcode.test" shares the ending
// but lacks the dot. Letter case and port do not matter. Plain http is refused because the token
// would travel unencrypted.
TEST(UpdateToken, OnlyTrimmedCleanTokensToTheAuthDomainOverHttps) {
  struct Case {
    const char* url;
    bool target;
  } cases[] = {
      {"https://code.test/x", true},         {"https://api.code.test/repos", true},
      {"https://API.Code.Test:8443/", true}, {"http://api.code.test/repos", false},
      {"https://evilcode.test/", false},     {"https://code.test.evil/", false},
      {"https://objects.cdn.test/", false},  {"not a url", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_auth_target(c.url, "code.test"), c.target) << c.url;

  {
    test_support::ScopedEnv token("GITHUB_TOKEN", "  tok-XYZ \n");
    EXPECT_EQ(github_token(), "tok-XYZ");
  }
  {
    // Whitespace around a token is trimmed, but a line break inside it would begin a new header in
    // the request. Such a value gives no token at all instead of a repaired one.
    test_support::ScopedEnv token("GITHUB_TOKEN", "tok\r\nX-Evil: 1");
    EXPECT_EQ(github_token(), std::nullopt);
  }
  {
    test_support::ScopedEnv token("GITHUB_TOKEN", "   ");
    EXPECT_EQ(github_token(), std::nullopt);
  }
  {
    test_support::ScopedEnv token("GITHUB_TOKEN", nullptr);
    EXPECT_EQ(github_token(), std::nullopt);
  }
}

TEST(UpdateText, ErrorBodiesCutAtCharacterBoundaries) {
  std::string body(199, 'a');
  body += "\xC3\xA9";  // é straddles byte 200
  body += std::string(99, 'b');
  // The letter takes bytes 199 and 200, counting from 0, so a plain cut at 200 would keep half of
  // it. The cut moves back to 199 bytes.
  EXPECT_EQ(cut_utf8(body, 200), std::string(199, 'a'));
  EXPECT_EQ(cut_utf8("short", 200), "short");
  // The declared charset decides: 0xE9 is é in ISO-8859-1 and becomes two UTF-8 bytes. With no
  // content type the body is read as UTF-8, and the invalid byte turns into U+FFFD.
  EXPECT_EQ(decode_body_text("caf\xE9", std::string("text/plain; charset=ISO-8859-1")), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("bad\xFF", std::nullopt), "bad\xEF\xBF\xBD");
}

// The name is the last non-empty path segment without query or fragment. "%2F" is left encoded, so
// it cannot turn into a separator. An address without such a segment and an unusable name such as
// ".." have different error texts.
TEST(UpdateDownloadCommand, FileNameFromTheAddress) {
  struct Case {
    const char* url;
    const char* want;  // starts with "!" for an error text
  } cases[] = {
      {"https://h/a/Tovrane_1.squashfs?x=1#frag", "Tovrane_1.squashfs"},
      {"https://h/a/b/", "b"},
      {"https://h/a%2Fb", "a%2Fb"},
      {"https://h/", "!Invalid download URL"},
      {"data:text/plain,hi", "!Invalid download URL"},
      {"no scheme/../x/..", "!Invalid download URL filename"},
      {"no scheme/a\\b", "!Invalid download URL filename"},
      {"just-a-name?q", "just-a-name"},
  };
  for (const auto& c : cases) {
    auto got = download_file_name(c.url);
    if (c.want[0] == '!') {
      ASSERT_FALSE(got) << c.url;
      // Skips the "!" marker, which is not part of the error text.
      EXPECT_EQ(got.error(), c.want + 1) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// An address must match a configured origin in scheme, host and port. The bucket has port 4443, so
// leaving the port out means 443 and is refused; for the web origin an explicit 443 is the default
// and matches.
TEST(UpdateDownloadCommand, OnlyHttpsAddressesOfTheReleaseHosts) {
  UpdateConfig c = built_in_config();
  c.bucket_base = "https://releases.bucket.test:4443";
  c.web_base = "https://code.test";
  update::testing::set_config(c);
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://releases.bucket.test:4443/Tovrane_0.6.18_linux_amd64.squashfs", true},
      {"https://RELEASES.bucket.test:4443/x", true},
      {"https://releases.bucket.test/x", false},
      {"http://releases.bucket.test:4443/x", false},
      {"https://code.test/vorkanest/release/releases/download/v1/x", true},
      {"https://code.test:443/x", true},
      {"https://evil.test/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& k : cases) EXPECT_EQ(is_allowed_download_url(k.url), k.allowed) << k.url;
  // The configuration is shared by the whole process, so it is put back for later tests. The loop
  // uses EXPECT, not ASSERT, so that a failing row still reaches this line.
  update::testing::set_config(built_in_config());
}

// Rounds down, so 999 of 1000 gives 99 and 100 does not show early. An unknown total of 0 gives 0
// without dividing, and surplus bytes are capped at 100.
TEST(UpdateProgress, PercentRule) {
  EXPECT_EQ(percent_of(0, 0), 0);
  EXPECT_EQ(percent_of(5, 0), 0);
  EXPECT_EQ(percent_of(400, 1000), 40);
  EXPECT_EQ(percent_of(999, 1000), 99);
  EXPECT_EQ(percent_of(2000, 1000), 100);
}

// Reads the process-wide progress, so it holds only while no earlier test in the same process has
// started a download. The whole text is compared, which makes the key order part of the check.
TEST(UpdateProgress, PollBeforeAnyStart) {
  EXPECT_EQ(to_json(poll_update_download_progress()).dump(),
            R"({"downloaded":0,"total":0,"percent":0,"done":false,"error":null,"attempt":0,)"
            R"("last_retry_bytes":0,"aborted":false,"resume_offset":0})");
}

TEST(UpdateProgress, StaleDownloadsChangeNothing) {
  ProgressSlot slot;
  panic_guard::lock_recovered(slot, "t")->download_id = 2;
  panic_guard::lock_recovered(slot, "t")->aborted = true;
  // The slot belongs to download 2, so late calls from download 1 must leave both the done flag
  // and the retry error untouched.
  handle_cancelled(slot, 1);
  record_retry_context(slot, 1, "old");
  EXPECT_FALSE(panic_guard::lock_recovered(slot, "t")->done);
  EXPECT_FALSE(panic_guard::lock_recovered(slot, "t")->last_retry_error);
  // The same call with the current id does take effect, which shows that the id, not the aborted
  // flag, stopped the earlier one.
  handle_cancelled(slot, 2);
  EXPECT_TRUE(panic_guard::lock_recovered(slot, "t")->done);
  EXPECT_FALSE(is_current_download(slot, 1));
}

}  // namespace
