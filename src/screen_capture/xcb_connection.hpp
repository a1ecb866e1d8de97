// The bounded X11 connection lives in the window shell, which also reads the keyboard state
// with it; the program's X11 users include it from here.
#pragma once

#include "shell/x11_connection.hpp"
