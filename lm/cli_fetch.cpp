#include <cstdio>

#include "cli_commands.h"
#include "hub/hub_fetch.h"

namespace qnl::lm {

int run_fetch(const CliArgs& args) {
  if (args.positional.size() != 1) return fail("fetch needs one model id (org/name)");
  FetchOptions options;
  options.revision = args.text("revision", "main");
  std::string last_file;
  options.on_progress = [&last_file](const FetchProgress& progress) {
    // Progress goes to stderr so stdout holds the folder alone.
    if (progress.file != last_file) {
      last_file = progress.file;
      std::fprintf(stderr, "fetch: %s\n", progress.file.c_str());
    }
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
