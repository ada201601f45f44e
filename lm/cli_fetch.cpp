/*
 * Fetches one model by its id, at the revision given or main by default, and reports progress
 * through a throttled callback that runs while the fetch is under way. It ends by printing the
 * path of the resulting folder.
 */
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli_commands.h"
#include "hub/hub_fetch.h"

namespace qnl::lm {

int run_fetch(const CliArgs& args) {
  if (args.positional.size() != 1) return fail("fetch needs one model id (org/name)");
  FetchOptions options;
  options.revision = args.text("revision", "main");
  std::string last_file;
  std::chrono::steady_clock::time_point last_line{};
  options.on_progress = [&](const FetchProgress& progress) {
    // Progress goes to stderr as JSON lines, about 4 a second, so stdout holds the folder alone.
    const auto now = std::chrono::steady_clock::now();
    // A change of file passes at once, so each file's first report is printed. Within one file, a
    // report 100 ms after the last printed line is dropped and one 250 ms after it goes out.
    if (progress.file == last_file && now - last_line < std::chrono::milliseconds(250)) return;
    last_file = progress.file;
    last_line = now;
    const std::string line =
        nlohmann::json{
            {"file", progress.file}, {"bytes_done", progress.done}, {"bytes_total", progress.total}}
            .dump() +
        "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  auto folder = fetch_model(args.positional[0], options);
  if (!folder) {
    const Error& error = folder.error();
    return fail(error.carries_text() ? error.message
                                     : "fetch of " + args.positional[0] + " failed");
  }
  std::printf("%s\n", folder->c_str());
  return 0;
}

}  // namespace qnl::lm
