// The PulseAudio client library, opened on first use (see base/lazy_library.hpp): every call of
// the program's goes through `libpulse::api()`.
#pragma once

#include <pulse/pulseaudio.h>

#include "base/lazy_library.hpp"

// clang-format off
#define TOVRANE_LIBPULSE_FUNCTIONS(F)                                                               \
  F(pa_mainloop_new) F(pa_mainloop_free) F(pa_mainloop_get_api) F(pa_mainloop_prepare)              \
  F(pa_mainloop_poll) F(pa_mainloop_dispatch) F(pa_mainloop_iterate) F(pa_mainloop_wakeup)          \
  F(pa_context_new) F(pa_context_new_with_proplist) F(pa_context_connect) F(pa_context_disconnect)  \
  F(pa_context_unref) F(pa_context_get_state) F(pa_context_errno) F(pa_context_subscribe)           \
  F(pa_context_set_subscribe_callback) F(pa_context_get_server_info)                                \
  F(pa_context_get_sink_info_by_name) F(pa_context_get_source_info_by_index)                        \
  F(pa_context_get_source_info_list) F(pa_context_get_source_output_info)                           \
  F(pa_context_get_source_output_info_list)                                                         \
  F(pa_operation_get_state) F(pa_operation_cancel) F(pa_operation_unref)                            \
  F(pa_proplist_new) F(pa_proplist_free) F(pa_proplist_sets) F(pa_proplist_gets) F(pa_strerror)
// clang-format on

namespace libpulse {

// A function must be in the list above before it can be called as libpulse::api().name, as Session
// does with pa_context_errno. PA_CONTEXT_IS_GOOD needs no entry because PulseAudio's headers
// define it inline. No start-up step is passed here, unlike curl_global_init for libcurl, since
// this library has no global initialiser. The number in the library's name is its ABI version and
// has to match the headers included.
LAZY_LIBRARY("libpulse.so.0", TOVRANE_LIBPULSE_FUNCTIONS)

}  // namespace libpulse
