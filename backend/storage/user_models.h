// Each user's trained personal model: its file (adapter.safetensors) and its training record
// (model.json: the run, what it was trained on, the held-out situations) in the user's
// directory, loaded once and shared by the routes until a new run replaces it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/personal_model.h"
#include "storage/audit_log.h"

namespace qnl::backend {

// The file beside the model that records how it was trained.
inline constexpr std::string_view kModelRecordFileName = "model.json";

// A user's model with its training record. Immutable once made.
struct UserModel {
  model::Model model;
  // {"job_id", "curated_run", "trained_at", "items_read", "sources": [{"kind","items"}],
  //  "curation": {...}, "examples", "writings", "held_out": [{"situation","reply","kind"}]}
  nlohmann::ordered_json record;
};

// Writes the model file to `file` in one piece (storage/atomic_file.h); read_error naming the
// path on failure, internal error for an untrained model.
Status save_model_file(const model::Model& model, const std::filesystem::path& file);

// Reads a model file; not_found when it does not exist, read_error otherwise.
Result<model::Model> load_model_file(const std::filesystem::path& file);

class UserModels {
 public:
  // The users' directories are those of `audit`, which must outlive this.
  explicit UserModels(AuditLog& audit) : audit_(audit) {}

  // The user's current model, loaded on first use; not_found when none has been trained,
  // read_error when its files cannot be read.
  Result<std::shared_ptr<const UserModel>> current(std::string_view user);

  // Writes the model file and its record (each through a temporary file) and makes them the
  // user's current model.
  Status install(std::string_view user, model::Model model, nlohmann::ordered_json record);

  // Whether any of the model's files (or a temporary beside one) is in the user's directory,
  // loadable or not.
  bool has_files(std::string_view user);

  // Removes the user's model file and training record and forgets the loaded model: the
  // model routes answer 404 until a new run installs one. Returns the bytes removed.
  Result<int64_t> remove(std::string_view user);

 private:
  AuditLog& audit_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const UserModel>, std::less<>> loaded_;
};

}  // namespace qnl::backend
