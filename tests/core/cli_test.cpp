// Runs the real executable the way tools and end-to-end tests do.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "test_support.h"

namespace {

struct CliRun {
  int status;
  std::string out;
};

CliRun run(const std::string& arguments) {
  const std::string command = std::string(QNL_DESKTOP_BINARY) + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Cli, InvokePrintsOneJsonLine) {
  struct Case {
    const char* args;
    int status;
    const char* out;
  } cases[] = {
      {"--version", 0, "qnl-desktop 0.1.0\n"},
      {"invoke ping", 0, "\"pong\"\n"},
      {"invoke ping '{\"a\":1}'", 0, "\"pong\"\n"},
      {"invoke nope", 1, "\"command nope not found\"\n"},
      {"invoke ping '[1]'", 1, "\"invalid args for command `ping`: expected a JSON object\"\n"},
      {"invoke ping 'not json'", 1, "\"invalid args for command `ping`: expected a JSON object\"\n"},
  };
  for (const auto& c : cases) {
    const CliRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
}

TEST(Cli, ArgumentErrorsStopBeforeAnyRequest) {
  qnl::testing::RecordingServer server;
  qnl::testing::ScopedEnv env("QNL_API_URL", server.url());
  const CliRun missing = run("invoke ingest_mail '{}'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("userId"), std::string::npos) << missing.out;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
