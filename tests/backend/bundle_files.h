// Reading an export bundle (a zip archive) in tests.
#pragma once

#include <zip.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace qnl::testing {

// The files of a zip archive by name; empty when it cannot be read.
inline std::map<std::string, std::string> bundle_files(const std::string& bytes) {
  std::map<std::string, std::string> files;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!archive) {
    if (source) zip_source_free(source);
    return files;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) continue;
    std::string content(stat.size, '\0');
    zip_fread(file, content.data(), stat.size);
    zip_fclose(file);
    files[stat.name] = content;
  }
  zip_discard(archive);
  return files;
}

// A TOML text read by a real TOML parser (Python's tomllib) into JSON; a string naming the
// parser's complaint when it refuses the text.
inline nlohmann::json parsed_toml(const std::string& text) {
  const auto file =
      std::filesystem::temp_directory_path() / ("qnl-toml-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(file, std::ios::binary) << text;
  const std::string command =
      "python3 -c 'import json, sys, tomllib\n"
      "try:\n    print(json.dumps(tomllib.load(open(sys.argv[1], \"rb\"))))\n"
      "except Exception as e:\n    print(json.dumps(\"TOML: \" + str(e)))' " +
      file.string();
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
    ::pclose(pipe);
  }
  std::filesystem::remove(file);
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json("no answer from python3's tomllib") : parsed;
}

}  // namespace qnl::testing
