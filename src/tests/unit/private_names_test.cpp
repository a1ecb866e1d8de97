// The build's private-name check (cmake/check_private_names.py) on pairs of small sources: each
// kind of name private to a source file that two batched files define is named (type aliases
// when they differ in type), and names that are not private, or are reached through something that
// is counted, pass.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script's verdict: passed is its exit status and report is what it wrote to stderr. The
// defaults describe a failed check with nothing reported.
struct Check {
  bool passed = false;
  std::string report;
};

// Writes both sources into a fresh folder and runs the script on them as a separate process. Each
// ofstream is a temporary that closes at the end of its statement, so the contents are flushed
// before the script starts. The folder lives until the function returns, after the run has ended.
Check check(const std::string& first, const std::string& second) {
  const test_support::TempDir dir("tovrane-private-names");
  std::ofstream(dir.path() / "first.cpp") << first;
  std::ofstream(dir.path() / "second.cpp") << second;
  process::SpawnOptions run;
  run.program = "/usr/bin/python3";
  // TOVRANE_SOURCE_DIR must be set in the environment, because a path cannot be built from the
  // null pointer that getenv returns otherwise.
  run.args = {(fs::path(std::getenv("TOVRANE_SOURCE_DIR")) / "cmake/check_private_names.py").string(),
              (dir.path() / "stamp").string(), (dir.path() / "first.cpp").string(),
              (dir.path() / "second.cpp").string()};
  const auto done = process::run(run, 60s);
  // The streamed done.error() is evaluated only when the expectation fails, which is the only time
  // there is an error to read.
  EXPECT_TRUE(done) << done.error();
  // A script that could not be run must not look like one that found a clash. The empty Check has
  // passed set to false, which alone would satisfy the first test, but its empty report then fails
  // the search for the name.
  if (!done) return {};
  return {done->status.success(), done->err};
}

TEST(PrivateNames, EachKindOfPrivateNameDefinedTwiceIsNamed) {
  const struct {
    const char* what;
    std::string first, second;
    // The qualified name expected in the report. An anonymous namespace adds nothing to it, so f
    // inside one in namespace a is "a::f", and Handler in a global one is plain "Handler".
    const char* named;
  } cases[] = {
      {"function in an anonymous namespace", "namespace a { namespace { int f() { return 1; } } }",
       "namespace a { namespace { int f() { return 2; } } }", "a::f"},
      {"static variable", "static int counter = 0;", "static long counter = 1;", "counter"},
      {"constexpr constant", "namespace a { constexpr int LIMIT = 1; }",
       "namespace a { constexpr int LIMIT = 2; }", "a::LIMIT"},
      {"const constant", "namespace a { const std::string NAME = \"x\"; }",
       "namespace a { const std::string NAME = \"y\"; }", "a::NAME"},
      {"constant of a type that ends in const", "char const* const TEXT = \"x\";",
       "char const* const TEXT = \"y\";", "TEXT"},
      {"enumerator of an unscoped enumeration", "namespace a { namespace { enum Colour { RED }; } }",
       "namespace a { namespace { enum { RED = 3 }; } }", "a::RED"},
      {"macro", "#define STEP 1\n", "#define STEP 2\n", "STEP"},
      {"aliases of different types", "namespace a { namespace { using Clock = std::chrono::steady_clock; } }",
       "namespace a { namespace { using Clock = std::chrono::system_clock; } }", "a::Clock"},
      {"aliases of different types in a named namespace", "namespace a { using Count = int; }",
       "namespace a { typedef long Count; }", "a::Count"},
      {"aliases of function types that ctags gives no type for",
       "namespace { using Handler = void (*)(int); }", "namespace { using Handler = void (*)(long); }",
       "Handler"},
      {"an alias and a private class", "namespace { using Entry = int; }", "namespace { struct Entry {}; }",
       "Entry"},
  };
  for (const auto& c : cases) {
    const Check result = check(c.first, c.second);
    EXPECT_FALSE(result.passed) << c.what;
    // The two leading spaces and the colon pin the whole name. For "a::f" the text sought is "
    // a::f: ", so a longer name that merely contains it does not count.
    EXPECT_NE(result.report.find(std::string("  ") + c.named + ": "), std::string::npos) << c.what << "\n"
                                                                                         << result.report;
  }
}

TEST(PrivateNames, NamesThatAreNotPrivateToAFilePass) {
  // Near misses of the cases above. For instance, "const char* P" is a pointer that can itself be
  // changed, so it is not a constant, while "char const* const TEXT" above is one. Scoped
  // enumerators and class members carry the name of their enclosing type, so RED in A and RED in B
  // never meet.
  const struct {
    const char* what;
    std::string first, second;
  } cases[] = {
      {"inline constants", "inline constexpr int LIMIT = 1;", "inline constexpr int LIMIT = 1;"},
      {"pointers to const, which are not constants", "extern const char* P;", "const char* P = \"x\";"},
      {"enumerators of scoped enumerations", "namespace { enum class A { RED }; }",
       "namespace { enum class B { RED }; }"},
      {"members of private classes", "namespace { struct A { static constexpr int N = 1; }; }",
       "namespace { struct B { static constexpr int N = 2; }; }"},
      {"locals", "void f() { constexpr int N = 1; }", "void g() { constexpr int N = 2; }"},
      {"aliases of one type, however written",
       "namespace a { namespace { using Clock = std::chrono::steady_clock; } }",
       "namespace a { using Clock = std::chrono::  steady_clock; }"},
      {"aliases in functions and classes", "void f() { using T = int; } struct A { using U = int; };",
       "void g() { using T = long; } struct B { using U = long; };"},
      {"aliases in different namespaces", "namespace a { using Clock = int; }",
       "namespace b { using Clock = long; }"},
  };
  for (const auto& c : cases) {
    const Check result = check(c.first, c.second);
    // The report is added to the failure message because it names whatever was wrongly counted as
    // private.
    EXPECT_TRUE(result.passed) << c.what << "\n" << result.report;
  }
}

}  // namespace
