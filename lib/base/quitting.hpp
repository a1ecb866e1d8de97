// The program-wide "quitting" flag. The exit clean-up raises it once; code that would start new
// work (a server start, a restart) reads it and stands down. Kept below every feature so that
// readers need not depend on the code that quits.
#pragma once

namespace quitting {

// Raises the flag; true when it was already raised (another caller runs the clean-up).
bool begin();

// The exit clean-up has begun.
bool begun();

}  // namespace quitting
