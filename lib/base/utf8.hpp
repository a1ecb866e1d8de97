// The UTF-8 reader now lives in the header-only core, where the meeting helper reaches it too;
// this name stays for the sources that still include it from here.
#pragma once

#include "common/utf8.hpp"
