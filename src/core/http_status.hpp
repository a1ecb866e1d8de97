// HTTP status codes as the program's texts show them: the number and its standard reason
// phrase ("404 Not Found"), from one fixed table, since HTTP/2 responses carry no phrase and a
// server's own phrase is not to be trusted into our messages.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The standard reason phrase of `code`, or "" for a code without one.
std::string_view reason_phrase(long code);

// "{code} {phrase}", or the number alone when the code has no standard phrase.
std::string status_text(long code);

}  // namespace http
