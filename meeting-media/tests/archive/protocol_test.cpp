// The line protocol: strict request decoding, the framing of request lines, the one number
// rule and the encoded status and terminal records.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "protocol.hpp"

#include <thread>

namespace {

using worker::Command;
using worker::decode_request;

TEST(Protocol, AcceptsWellFormedRequestsInAnyKeyOrderAndSpacing) {
  struct Case {
    std::string line;
    std::uint64_t id;
    Command command;
  };
  // The ids and commands differ between cases, so a decoder that ignored a member or returned a
  // fixed value would fail. The second id is 2^64 - 1, the largest a 64-bit id can hold. Its line
  // also ends in CR LF, and the third has a tab before the newline: white space around the object
  // is allowed as long as the line ends in a newline.
  const Case cases[] = {
      {"{\"version\":1,\"id\":7,\"command\":\"poll\"}\n", 7, Command::poll},
      {" { \"command\" : \"stop\", \"id\": 18446744073709551615 ,\"version\":1 }\r\n",
       18446744073709551615ull, Command::stop},
      {"{\"id\":3,\"version\":1,\"command\":\"disable_live\"}\t\n", 3, Command::disable_live},
  };
  for (const auto& c : cases) {
    auto r = decode_request(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->command, c.command);
  }
}

TEST(Protocol, RefusesEverythingElse) {
  using namespace std::string_literals;
  // Each entry is meant to break a single rule, so a failure points at that rule. The id
  // 18446744073709551616 is one past the 64-bit maximum and must be refused, not wrapped to 0.
  // Entries with an embedded NUL need the s suffix: built from a plain literal, the string would
  // stop at the NUL, lose its newline and be refused for that reason instead.
  const std::string invalid[] = {
      "{\"version\":1,\"id\":1,\"id\":2,\"command\":\"poll\"}\n",  // duplicate key
      "{\"version\":1,\"id\":1.0,\"command\":\"poll\"}\n",         // fractional id
      "{\"version\":1,\"id\":1e0,\"command\":\"poll\"}\n",
      "{\"version\":1,\"id\":0,\"command\":\"poll\"}\n",  // id 0
      "{\"version\":1,\"id\":-1,\"command\":\"poll\"}\n",
      "{\"version\":1,\"id\":18446744073709551616,\"command\":\"poll\"}\n",
      "{\"version\":1,\"id\":1,\"command\":\"pause\"}\n",  // unknown command
      "{\"version\":1,\"id\":1,\"command\":\"Poll\"}\n",
      "{\"version\":2,\"id\":1,\"command\":\"poll\"}\n",  // version 2
      "{\"version\":65536,\"id\":1,\"command\":\"poll\"}\n",
      "{\"version\":1,\"id\":1,\"command\":\"poll\",\"x\":0}\n",  // extra member
      "{\"version\":1,\"command\":\"poll\"}\n",                   // missing id
      "{\"version\":1,\"id\":\"1\",\"command\":\"poll\"}\n",
      "{\"version\":1,\"id\":1,\"command\":[\"poll\"]}\n",
      "{\"version\":1,\"id\":1,\"command\":\"poll\"}{}\n",  // second object
      "[1,1,\"poll\"]\n",
      "\n",                                             // empty line
      "{\"version\":1,\"id\":1,\"command\":\"poll\"}",  // no newline
      "{\"version\":1,\"id\":1,\"command\":\"poll\"} // x\n",
      // A JSON reader takes NUL for the end of its input and skips a leading byte-order mark.
      "{\"version\":1,\"id\":1,\"command\":\"poll\"}\0{}\n"s,
      "{\"version\":1,\"id\":1,\"command\":\"poll\"}\0\n"s,
      "{\"version\":1,\"id\":1,\"command\":\"poll\"} \0 \n"s,
      "\0{\"version\":1,\"id\":1,\"command\":\"poll\"}\n"s,
      "\xEF\xBB\xBF{\"version\":1,\"id\":1,\"command\":\"poll\"}\n",
      " \xEF\xBB\xBF{\"version\":1,\"id\":1,\"command\":\"poll\"}\n",
      "{\"version\":1,\"id\":1,\"command\":\"poll\"}\xEF\xBB\xBF\n",
  };
  for (const auto& line : invalid) EXPECT_FALSE(decode_request(line).has_value()) << line;
}

TEST(Protocol, LineLengthLimitIsFourThousandNinetySixBytesWithNewline) {
  const std::string body = "{\"version\":1,\"id\":5,\"command\":\"poll\"}";
  // Pads with spaces between the closing brace and the newline, so only the length changes and the
  // JSON stays valid. The total includes the newline: the body has 37 bytes, so 4096 takes 4058
  // spaces. The total must be at least body.size() + 1, or the unsigned subtraction wraps.
  auto padded = [&](std::size_t total) { return body + std::string(total - body.size() - 1, ' ') + "\n"; };
  EXPECT_TRUE(decode_request(padded(4096)).has_value());
  EXPECT_FALSE(decode_request(padded(4097)).has_value());
}

// Feeds `input` through a pipe to a RequestReader and collects what it yields.
std::vector<worker::RequestReader::Next> read_all(const std::string& input) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  sys::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Writing needs its own thread: a pipe holds a limited number of bytes, so an input larger than
  // that would block here before the reader had started.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(write_end.get(), input.data() + off, input.size() - off);
      // Once the read end is closed, write fails with EPIPE, because SIGPIPE is ignored above, and
      // the loop gives up on the remaining input.
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Closing the only write end is what gives the reader its end of file. Without it, next()
    // would wait for more bytes after the last line.
    write_end.reset();
  });
  worker::RequestReader reader(read_end.get());
  std::vector<worker::RequestReader::Next> out;
  for (;;) {
    auto next = reader.next();
    out.push_back(next);
    // The item that ends the loop is stored first, so the result is never empty and its last
    // element tells how reading ended.
    if (next.kind != worker::RequestReader::Kind::request) break;
  }
  // Unblock the writer if the reader stopped early.
  read_end.reset();
  // The thread uses input and write_end by reference, so it has to finish before they go out of
  // scope.
  writer.join();
  return out;
}

TEST(Protocol, ReaderFramesLinesAndStopsAtTheFirstBadOne) {
  using Kind = worker::RequestReader::Kind;
  auto ok = read_all(worker::encode_request(1, Command::poll) + worker::encode_request(2, Command::stop));
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[0].request.id, 1u);
  EXPECT_EQ(ok[1].request.command, Command::stop);
  EXPECT_EQ(ok[2].kind, Kind::end);

  // Bytes left without a newline at end of file count as an invalid request, not as a normal end.
  auto unterminated = read_all(worker::encode_request(1, Command::poll) + "{\"version\":1");
  ASSERT_EQ(unterminated.size(), 2u);
  EXPECT_EQ(unterminated[1].kind, Kind::invalid);

  // A 4097-byte line is refused without the reader waiting for its end.
  std::string body = "{\"version\":1,\"id\":5,\"command\":\"poll\"}";
  std::string long_line = body + std::string(4097 - body.size() - 1, ' ') + "\n";
  // About 104,000 bytes are offered, more than a Linux pipe holds by default, so the writer may
  // still be blocked when the reader refuses the line. Closing the read end in read_all releases
  // it.
  auto too_long = read_all(long_line + std::string(100000, 'x'));
  ASSERT_EQ(too_long.size(), 1u);
  EXPECT_EQ(too_long[0].kind, Kind::invalid);

  std::string exact = body + std::string(4096 - body.size() - 1, ' ') + "\n";
  auto fits = read_all(exact);
  EXPECT_EQ(fits[0].kind, Kind::request);
}

TEST(Protocol, NumberRule) {
  // Whole values keep a ".0", so they still read as floating point. The pairs 0.0001 and 1e-7, and
  // 1e15 and 1e16, lie on either side of the switch from plain digits to an exponent. The last
  // case needs all 17 significant digits to differ from 0.3.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {-2.5, "-2.5"},
      {125.0, "125.0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(worker::format_number(value), text) << value;
  // JSON has no notation for infinity or NaN, so both become null.
  EXPECT_EQ(worker::format_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(worker::format_number(std::nan("")), "null");
  // Exact comparison is intended: the text must read back as the same double, down to 5e-324, the
  // smallest positive one.
  for (double v : {0.1, 1.0 / 3.0, 6.02214076e23, 5e-324, 0.017})
    EXPECT_EQ(std::strtod(worker::format_number(v).c_str(), nullptr), v);
}

TEST(Protocol, RequestAndStatusEncodings) {
  EXPECT_EQ(worker::encode_request(7, Command::poll), "{\"version\":1,\"id\":7,\"command\":\"poll\"}\n");
  EXPECT_EQ(worker::encode_request(7, Command::poll).size(), 38u);

  worker::Response r;
  r.id = 4;
  r.state.levels = {0.25, 1.0};
  r.audio.push_back({1000, {1, 2, 255, 0}});
  r.audio.push_back({1000 + 2 * 62500, {9, 9}});
  std::string line = worker::encode_response(r);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find(' '), std::string::npos);
  EXPECT_NE(line.find("\"levels\":[0.25,1.0]"), std::string::npos);
  EXPECT_NE(line.find("\"first_warning\":null,\"live_failure\":null"), std::string::npos);
  // The reason was never set here, so "recording" is the default. Sample bytes are written as
  // unsigned decimal numbers, hence 255 and not -1.
  EXPECT_NE(line.find("\"reason\":\"recording\",\"audio\":[{\"pts_ns\":1000,\"pcm\":[1,2,255,0]}"),
            std::string::npos);
  // ordered_json keeps members in the order of the text. The plain json type sorts its keys, which
  // would make the order check below meaningless.
  auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> expected = {"id",
                                             "version",
                                             "phase",
                                             "captured_frames",
                                             "levels",
                                             "quality_warnings",
                                             "first_warning",
                                             "live_failure",
                                             "gap_count",
                                             "total_lost_ms",
                                             "longest_gap_ms",
                                             "owner_loop_stalls",
                                             "longest_owner_loop_gap_ms",
                                             "longest_fragment_seal_ms",
                                             "reason",
                                             "audio"};
  EXPECT_EQ(keys, expected);

  worker::Response empty;
  // Without audio the member is still present, as an empty array, and it closes the record.
  EXPECT_NE(worker::encode_response(empty).find("\"reason\":\"recording\",\"audio\":[]}\n"),
            std::string::npos);

  worker::State stopped;
  stopped.phase = "stopped";
  stopped.reason = "requested";
  // A tab and quotes must be escaped inside a JSON string; parsing the record back shows whether
  // they were.
  stopped.first_warning = "tab\t\"quoted\"";
  std::string terminal = worker::encode_terminal(stopped);
  EXPECT_NE(terminal.back(), '\n');
  auto t = nlohmann::ordered_json::parse(terminal);
  // The terminal record has the 16 members of a response less id and audio, which leaves 14. It
  // therefore starts with version, followed by phase, and unlike a response it has no trailing
  // newline.
  EXPECT_EQ(t.size(), 14u);
  EXPECT_EQ(t.begin().key(), "version");
  EXPECT_EQ(std::next(t.begin()).value(), "stopped");
  EXPECT_EQ(t["first_warning"], "tab\t\"quoted\"");
}

}  // namespace
