// poppler's GLib interface, opened on first use (see base/lazy_library.hpp): every call of the
// program's (printing a PDF) goes through `libpoppler::api()`.
#pragma once

#include <poppler.h>

#include "base/lazy_library.hpp"

// clang-format off
#define TOVRANE_LIBPOPPLER_FUNCTIONS(F)                                                            \
  F(poppler_document_new_from_bytes) F(poppler_document_get_n_pages) F(poppler_document_get_page)  \
  F(poppler_page_get_size) F(poppler_page_render_for_printing)
// clang-format on

namespace libpoppler {

LAZY_LIBRARY("libpoppler-glib.so.8", TOVRANE_LIBPOPPLER_FUNCTIONS)

}  // namespace libpoppler
