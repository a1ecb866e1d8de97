// Supervision of the local web server, as one include for the program's other modules: the
// single-flight start and its tries (supervisor/start, supervisor/attempt), the readiness probe
// (supervisor/probe), the failure texts (supervisor/texts), the clean-up before the first start
// (supervisor/stale_captures), the watchdog (supervisor/watchdog) and every stop of the Node.js
// child, with the `restart_server` command and the grace of the group stop they share
// (supervisor/stop).
#pragma once

#include "node/supervisor/attempt.hpp"
#include "node/supervisor/probe.hpp"
#include "node/supervisor/stale_captures.hpp"
#include "node/supervisor/start.hpp"
#include "node/supervisor/stop.hpp"
#include "node/supervisor/texts.hpp"
#include "node/supervisor/watchdog.hpp"
