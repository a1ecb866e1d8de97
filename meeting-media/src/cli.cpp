/*
 * Turns the arguments into one Invocation and runs the mode it names. Recording goes straight to
 * the worker, whose status becomes the exit status. The other modes build their JSON line as a
 * string, and main prints it only after the mode has succeeded. Errors from parsing and from these
 * one-shot modes come back as mm::Result values and are reported in main.
 */
#include "cli.hpp"

#include <signal.h>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "archive/wav.hpp"
#include "base/console.hpp"
#include "base/try.hpp"
#include "protocol.hpp"
#include "runtime_check.hpp"
#include "worker/worker.hpp"

namespace cli {

mm::Result<Invocation> parse(const std::vector<std::string>& args) {
  if (args.size() > 3) return mm::fail("Too many arguments");
  const std::string* mode = args.size() > 0 ? &args[0] : nullptr;
  const std::string* first = args.size() > 1 ? &args[1] : nullptr;
  const std::string* second = args.size() > 2 ? &args[2] : nullptr;

  Invocation inv;
  if (mode && *mode == "--check-runtime") {
    if (first || second) return mm::fail("Runtime check takes no arguments");
    inv.mode = Mode::check_runtime;
    return inv;
  }
  // No arguments at all also ends here: mode is null only when first is null too, so the
  // comparisons with *mode below need this return before them.
  if (!first) return mm::fail("Usage: tovrane-meeting-media --record NEW_DIRECTORY [--system]");
  inv.first = *first;
  if (*mode == "--inspect") {
    if (second) return mm::fail("Inspection takes one archive path");
    inv.mode = Mode::inspect;
    return inv;
  }
  if (*mode == "--discard") {
    if (second) return mm::fail("Discard takes one archive path");
    inv.mode = Mode::discard;
    return inv;
  }
  if (*mode == "--validate-wav") {
    if (second) return mm::fail("WAV validation takes one path");
    inv.mode = Mode::validate_wav;
    return inv;
  }
  if (*mode == "--export") {
    if (!second) return mm::fail("Export requires a destination");
    inv.mode = Mode::export_wav;
    inv.second = *second;
    return inv;
  }
  // The option is judged before the mode, so an unknown mode with a stray third argument reports
  // the option, not the mode.
  if (second && *second != "--system") return mm::fail("Unknown capture option");
  if (*mode != "--record") return mm::fail("An explicit supported capture mode is required");
  inv.mode = Mode::record;
  // A second argument that got this far can only be "--system", so its presence is the whole
  // answer.
  inv.system = second != nullptr;
  return inv;
}

mm::Result<std::string> run_inspect(const std::filesystem::path& root) {
  auto owned = TRY(archive::Archive::recover(root));
  const auto summary = TRY(owned.summary());
  // Frames become a double before the division, which keeps fractions of a second: half of
  // SAMPLE_RATE prints as 0.5 and exactly SAMPLE_RATE as 1.0.
  return fmt::format(R"({{"durationSeconds":{},"frames":{},"unsealedFragments":{}}})",
                     worker::format_number(static_cast<double>(summary.frames) / archive::SAMPLE_RATE),
                     summary.frames, summary.unsealed_fragments);
}

mm::Result<std::string> run_export(const std::filesystem::path& root,
                                   const std::filesystem::path& destination) {
  auto owned = TRY(archive::Archive::recover(root));
  const auto summary = TRY(owned.export_summary());
  // Refused before export_to is called, so an archive with unfinished fragments never reaches the
  // destination path.
  if (summary.unsealed_fragments != 0)
    return mm::fail("Recording has unfinished fragments; complete export is unavailable");
  const auto receipt = TRY(owned.export_to(destination, summary));
  return fmt::format(R"({{"frames":{},"partial":{},"unsealed_fragments":{},"version":1}})", receipt.frames,
                     receipt.partial ? "true" : "false", receipt.unsealed_fragments);
}

mm::Result<std::string> run_discard(const std::filesystem::path& root) {
  TRY(archive::Archive::discard(root));
  return std::string(R"({"discarded":true,"version":1})");
}

mm::Result<std::string> run_validate(const std::filesystem::path& file) {
  TRY(archive::validate_wav(file));
  return std::string(R"({"valid":true,"version":1})");
}

mm::Result<void> print_result(const std::string& line) {
  TRY_CONTEXT(console::write_output(line + "\n"), "Cannot write the result");
  return {};
}

// Ignoring SIGPIPE turns a write to a closed pipe into an error return, which print_result can
// report, instead of a signal that ends the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto inv = parse(args);
  if (!inv) return console::report_failure(inv.error());

  // Placeholder error; each case that breaks out of the switch overwrites it.
  mm::Result<std::string> line = mm::fail("unreachable");
  switch (inv->mode) {
    case Mode::record:
      return worker::run_record(inv->first, inv->system);
    case Mode::check_runtime:
      line = runtime_check::run();
      break;
    case Mode::inspect:
      line = run_inspect(inv->first);
      break;
    case Mode::discard:
      line = run_discard(inv->first);
      break;
    case Mode::export_wav:
      line = run_export(inv->first, inv->second);
      break;
    case Mode::validate_wav:
      line = run_validate(inv->first);
      break;
  }
  if (!line) return console::report_failure(line.error());
  // The mode's work is done by now, so a failure status here can follow an export or discard that
  // took effect.
  if (auto printed = print_result(*line); !printed) return console::report_failure(printed.error());
  return 0;
}

}  // namespace cli
