/*
 * Keeps users' trained models on disk and in a shared in-memory cache. current loads the model
 * file and its JSON record on first use, install replaces the files and then the cache entry, and
 * remove drops both. One mutex guards cache and files for all users, so a load waits for an
 * install in progress. Entries are immutable and handed out as shared pointers, so a caller can go
 * on using a model that has since been replaced.
 */
#include "storage/user_models.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "storage/atomic_file.h"

namespace qnl::backend {
namespace {

// Reads errno, so call it right after the failing operation, before anything else can overwrite
// it.
std::string describe_errno(const std::filesystem::path& path, const char* action) {
  return std::string(action) + " " + path.string() + ": " + std::strerror(errno);
}

// The adapter folder and the folders runs stage new ones in.
constexpr std::string_view kAdapterDir = "adapter";
// Also prefixes the "adapter-old" folder in install. model_files_in finds leftover folders by it,
// so they are removed with the model.
constexpr std::string_view kStagingPrefix = "adapter-";

}  // namespace

// The record must be a JSON object, since value() throws on other types; current checks this
// before calling.
std::string model_engine(const nlohmann::ordered_json& record) {
  return record.value("engine", std::string("ngram"));
}

Status save_model_file(const model::Model& model, const std::filesystem::path& file) {
  if (!model.trained()) return Error::internal("save model: the model is not trained");
  return write_file_atomically(file, model::serialize_model(model));
}

Result<model::Model> load_model_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // A missing file is kept apart from one that can't be checked, because current tries the
    // legacy name only after not_found.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Error::read_error(file.string() + ": " + ec.message());
    }
    return Error::not_found();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error::read_error(describe_errno(file, "open"));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Error::read_error(describe_errno(file, "read"));
  return model::parse_model(content.str());
}

Result<std::shared_ptr<const UserModel>> UserModels::current(std::string_view user) {
  // Held through the whole load, so simultaneous first requests read the files once. Failures are
  // not cached; the next call tries again.
  std::lock_guard lock(mutex_);
  if (const auto found = loaded_.find(user); found != loaded_.end()) return found->second;
  const auto dir = audit_.user_dir(user);
  std::ifstream in(dir / kModelRecordFileName);
  if (!in) return Error::not_found();
  std::stringstream text;
  text << in.rdbuf();
  auto record = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded() || !record.is_object()) {
    return Error::read_error("model record of this user is damaged; train again");
  }
  auto model = load_model_file(dir / model::kModelFileName);
  if (!model && model.error().kind == Error::Kind::not_found)
    model = load_model_file(dir / model::kLegacyModelFileName);
  if (!model) {
    if (model.error().kind == Error::Kind::not_found) return Error::not_found();
    return std::move(model).error();
  }
  std::filesystem::path adapter;
  if (model_engine(record) == "lora") {
    adapter = dir / kAdapterDir;
    std::error_code missing;
    if (!std::filesystem::exists(adapter / "adapter_model.safetensors", missing))
      return Error::read_error("the adapter of this user's model is missing; train again");
  }
  auto entry = std::make_shared<const UserModel>(
      UserModel{std::move(model).value(), std::move(record), std::move(adapter)});
  loaded_.emplace(std::string(user), entry);
  return std::shared_ptr<const UserModel>(entry);
}

std::filesystem::path UserModels::staging_dir(std::string_view user, std::string_view job_id) {
  // Lies beside the final adapter folder, so install can move it into place with a rename. This
  // only builds the path, e.g. "adapter-j1" for job "j1"; it creates nothing.
  return audit_.user_dir(user) / (std::string(kStagingPrefix) + std::string(job_id));
}

Status UserModels::install(std::string_view user, model::Model model, nlohmann::ordered_json record,
                           const std::filesystem::path& adapter) {
  const auto dir = audit_.user_dir(user);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Error::read_error("cannot create " + dir.string() + ": " + error.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
  std::lock_guard lock(mutex_);
  // The cache is only replaced once both files are written; a failure between the two
  // leaves files that the next run rewrites.
  if (auto saved = save_model_file(model, dir / model::kModelFileName); !saved) return saved;
  // Done after the new file is written, so a failed save leaves the legacy model in place.
  std::filesystem::remove(dir / model::kLegacyModelFileName, error);
  std::filesystem::path installed_adapter;
  if (!adapter.empty()) {
    // The old adapter goes once the new one is in place; the record written last names which
    // engine reads the folder.
    installed_adapter = dir / kAdapterDir;
    const auto old = dir / (std::string(kStagingPrefix) + "old");
    // A rename can't replace a folder that has files in it, so a leftover "adapter-old" is cleared
    // first and the current adapter is then moved aside. On a first adapter install there is
    // nothing to move, and that error is dropped.
    std::filesystem::remove_all(old, error);
    std::filesystem::rename(installed_adapter, old, error);
    error.clear();
    std::filesystem::rename(adapter, installed_adapter, error);
    if (error) {
      return Error::read_error("cannot install the adapter in " + dir.string() + ": " +
                               error.message());
    }
    std::filesystem::remove_all(old, error);
  }
  if (auto written = write_file_atomically(dir / kModelRecordFileName, record.dump(2)); !written)
    return written;
  // Waits until the record no longer names "lora"; removed earlier, a failed record write would
  // leave a record whose adapter current reports as missing.
  if (adapter.empty()) std::filesystem::remove_all(dir / kAdapterDir, error);
  // Assignment replaces an existing entry, which emplace would leave alone. The moves come last
  // because the files are written from the same objects.
  loaded_[std::string(user)] = std::make_shared<const UserModel>(
      UserModel{std::move(model), std::move(record), std::move(installed_adapter)});
  return Ok{};
}

namespace {

// The model's files in `dir` and any temporary a stopped writer left beside them.
std::vector<std::filesystem::path> model_files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code listed;
  // With the error code, a missing directory gives an empty list instead of an exception, so
  // has_files answers false and remove returns 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir, listed)) {
    const std::string name = entry.path().filename().string();
    for (const std::string_view kept :
         {model::kModelFileName, model::kLegacyModelFileName, kModelRecordFileName}) {
      if (name == kept || name.starts_with(std::string(kept) + ".tmp"))
        files.push_back(entry.path());
    }
    if (name == kAdapterDir || name.starts_with(kStagingPrefix)) files.push_back(entry.path());
  }
  return files;
}

}  // namespace

bool UserModels::has_files(std::string_view user) {
  std::lock_guard lock(mutex_);
  return !model_files_in(audit_.user_dir(user)).empty();
}

Result<int64_t> UserModels::remove(std::string_view user) {
  const auto dir = audit_.user_dir(user);
  std::lock_guard lock(mutex_);
  // Forgotten before any file is deleted, so a failure partway can't leave current serving the
  // model from memory.
  loaded_.erase(std::string(user));
  const auto files = model_files_in(dir);
  int64_t bytes = 0;
  for (const auto& file : files) {
    std::error_code error;
    int64_t size = 0;
    if (std::filesystem::is_directory(file, error)) {
      // Sizes are summed before deletion, while the files still exist. A folder with files of 300
      // and 200 bytes adds 500 to the total, once its removal has succeeded.
      for (const auto& inner : std::filesystem::recursive_directory_iterator(file, error)) {
        std::error_code ignored;
        if (inner.is_regular_file(ignored)) size += static_cast<int64_t>(inner.file_size(ignored));
      }
      std::filesystem::remove_all(file, error);
    } else {
      size = static_cast<int64_t>(std::filesystem::file_size(file, error));
      if (error) continue;
      std::filesystem::remove(file, error);
    }
    if (error) return Error::read_error("cannot remove " + file.string() + ": " + error.message());
    bytes += size;
  }
  return bytes;
}

}  // namespace qnl::backend
