// Body of the page command `print_pdf_from_url` as the command table calls it.
#pragma once

#include "commands/table.hpp"

namespace shell_bridge::bind {

using commands::Args;
using commands::Context;
using commands::Outcome;

Outcome print_pdf_from_url(const Context&, const Args&);

}  // namespace shell_bridge::bind
