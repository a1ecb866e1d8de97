// Libraries opened on first use: the program is not linked against them (this test links the
// same core as the program), a table resolves on first use, and a library or function that is
// missing gives an error naming it where the program catches failures.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "base/lazy_library.hpp"
#include "base/panic_guard.hpp"
#include "core/libcrypto.hpp"
#include "core/libcurl.hpp"
#include "core/libpoppler.hpp"
#include "core/libpulse.hpp"

// Declared only: a name no library defines.
extern "C" int tovrane_lazy_library_missing(int);

namespace {

bool loaded(const char* soname) {
  return ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

TEST(LazyLibrary, LibrariesAreLoadedOnFirstUseOnly) {
  const char* const libraries[] = {"libcurl.so.4", "libcrypto.so.3", "libpulse.so.0", "libpoppler-glib.so.8"};
  for (const char* soname : libraries) EXPECT_FALSE(loaded(soname)) << soname << " is loaded at start";

  EXPECT_NE(libcurl::api().curl_easy_strerror(CURLE_OK), nullptr);
  EXPECT_EQ(libcrypto::api().CRYPTO_memcmp("abc", "abc", 3), 0);
  EXPECT_STREQ(libpulse::api().pa_strerror(PA_ERR_ACCESS), "Access denied");
  EXPECT_NE(libpoppler::api().poppler_document_get_n_pages, nullptr);
  for (const char* soname : libraries) EXPECT_TRUE(loaded(soname)) << soname;
}

struct Missing {
  LAZY_LIBRARY_SLOT(tovrane_lazy_library_missing)
};

TEST(LazyLibrary, AMissingLibraryOrFunctionIsAnErrorNamingIt) {
  const auto open = [](const char* soname) {
    return panic_guard::catch_unwind_result("print", [soname]() -> std::expected<int, std::string> {
      (void)lazy_library::open<Missing>(soname, {LAZY_LIBRARY_NAME(tovrane_lazy_library_missing)});
      return 0;
    });
  };
  const auto no_library = open("libtovrane-none.so.0");
  ASSERT_FALSE(no_library);
  EXPECT_TRUE(no_library.error().starts_with(
      "print failed unexpectedly: libtovrane-none.so.0 could not be loaded: libtovrane-none.so.0: cannot open"))
      << no_library.error();
  const auto no_function = open("libc.so.6");
  ASSERT_FALSE(no_function);
  EXPECT_EQ(no_function.error(),
            "print failed unexpectedly: libc.so.6 has no function tovrane_lazy_library_missing");
}

}  // namespace
