// Fetches a base model's files from the model hub into the user's model folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"

namespace qnl::lm {

struct FetchProgress {
  std::string file;         // the file being downloaded
  std::uint64_t done = 0;   // bytes of all files so far
  std::uint64_t total = 0;  // bytes of all files, when known
};

struct FetchOptions {
  std::string endpoint;  // hub address; empty = HF_ENDPOINT or the public hub
  std::string revision = "main";
  std::filesystem::path models_root;  // empty = $XDG_DATA_HOME/quenloft/models
  std::function<void(const FetchProgress&)> on_progress;
};

// Ok when `model_id` is "org/name" with each part 1-96 of A-Z a-z 0-9 . _ - (not starting
// with . or -, no ".."); otherwise an error saying why. Nothing else may name a model folder.
Status check_model_id(const std::string& model_id);

// Downloads `model_id` ("org/name") if it is not complete already and returns its folder
// (models_root/org/name/<commit>). Resumes partial files, checks each against the hub's
// sha256 (git's SHA-1 for small files, which the hub lists so), and never leaves a partial
// file under its final name. Without the network, a complete folder fetched before for the
// same revision is returned.
Result<std::filesystem::path> fetch_model(const std::string& model_id, const FetchOptions& options);

}  // namespace qnl::lm
