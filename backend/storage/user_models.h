// Each user's trained personal model in the user's directory: the n-gram model's file
// (ngram_model.safetensors; adapter.safetensors before), the language model's LoRA adapter
// folder (adapter/) when that engine trained it, and the training record (model.json: the
// engine, the run, what it was trained on, the held-out situations), loaded once and shared by
// the routes until a new run replaces it.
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
  model::Model model;  // the n-gram model, trained in every run
  // {"job_id", "curated_run", "trained_at", "items_read", "sources": [{"kind","items"}],
  //  "curation": {...}, "examples", "writings", "held_out": [{"situation","reply","kind"}],
  //  "engine": "lora" | "ngram" (absent: ngram), "engine_version",
  //  "base_model": {"id","revision","dir","sha256"}, "lora": {settings and figures}}
  nlohmann::ordered_json record;
  // The adapter folder when the engine is "lora"; empty otherwise.
  std::filesystem::path adapter_dir;
};

// The engine named in a model record; records from before engines were named are "ngram".
std::string model_engine(const nlohmann::ordered_json& record);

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

  // Writes the model file and its record (each through a temporary file), moves a trained
  // adapter folder `adapter` (when given) into place, and makes them the user's current model.
  Status install(std::string_view user, model::Model model, nlohmann::ordered_json record,
                 const std::filesystem::path& adapter = {});

  // A folder in the user's directory where a run may write a new adapter before install.
  std::filesystem::path staging_dir(std::string_view user, std::string_view job_id);

  // Whether any of the model's files (or a temporary beside one) is in the user's directory,
  // loadable or not.
  bool has_files(std::string_view user);

  // Removes the user's model files, adapter folders and training record and forgets the
  // loaded model: the
  // model routes answer 404 until a new run installs one. Returns the bytes removed.
  Result<int64_t> remove(std::string_view user);

 private:
  AuditLog& audit_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const UserModel>, std::less<>> loaded_;
};

}  // namespace qnl::backend
