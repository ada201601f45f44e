// Encoding speed of the tokenizer on a text file: the first pass with an empty word cache,
// then warm passes, in MB/s of input; also the load time of tokenizer.json. With --ids, the
// ids of the first pass are written as one JSON array for comparison with the reference.
// CPU time is printed beside wall time: on a shared machine the wall clock measures the load.
//
//   tokenizer_bench --tokenizer tokenizer.json --text FILE [--ids OUT.json] [--passes 3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "text/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool read_file(const char* path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  bytes = out.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tokenizer_path = nullptr;
  const char* text_path = nullptr;
  const char* ids_path = nullptr;
  int passes = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tokenizer") == 0) {
      tokenizer_path = argv[i + 1];
    } else if (std::strcmp(argv[i], "--text") == 0) {
      text_path = argv[i + 1];
    } else if (std::strcmp(argv[i], "--ids") == 0) {
      ids_path = argv[i + 1];
    } else if (std::strcmp(argv[i], "--passes") == 0) {
      passes = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  std::string text;
  if (tokenizer_path == nullptr || text_path == nullptr || !read_file(text_path, text)) {
    std::fprintf(stderr, "usage: tokenizer_bench --tokenizer FILE --text FILE [--ids OUT]\n");
    return 1;
  }
  auto start = Clock::now();
  auto tokenizer = qnl::lm::Tokenizer::load(tokenizer_path);
  if (!tokenizer.ok()) {
    std::fprintf(stderr, "%s\n", tokenizer.error().message.c_str());
    return 1;
  }
  std::printf("load tokenizer.json: %.3f s\n", seconds_since(start));
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  std::vector<int32_t> first;
  for (int pass = 0; pass < passes; ++pass) {
    start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    auto ids = tokenizer->encode(text);
    const double seconds = seconds_since(start);
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::printf(
        "encode pass %d (%s cache): %.2f MB in %.3f s = %.1f MB/s (CPU %.3f s = %.1f MB/s), "
        "%zu tokens\n",
        pass + 1, pass == 0 ? "cold" : "warm", megabytes, seconds, megabytes / seconds, cpu,
        megabytes / cpu, ids.size());
    if (pass == 0) first = std::move(ids);
  }
  start = Clock::now();
  const std::string decoded = tokenizer->decode(first);
  std::printf("decode: %.3f s, round trip %s\n", seconds_since(start),
              decoded == text ? "identical" : "DIFFERENT");
  if (ids_path != nullptr) {
    std::ofstream out(ids_path);
    out << '[';
    for (std::size_t i = 0; i < first.size(); ++i) out << (i ? "," : "") << first[i];
    out << "]\n";
  }
  return 0;
}
