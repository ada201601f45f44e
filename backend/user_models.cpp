/*
 * Serves each user's model and training record from a map that is filled from disk on first use.
 * The service's audit log supplies the directory of each user, and loading and saving the model
 * file is left to the model library. The record is written here, through a temporary file and a
 * rename. A single mutex is held across both disk and map work, so lookups, installs and removals
 * do not interleave.
 */
#include "user_models.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace qnl::backend {
namespace {

Status write_file_atomically(const std::filesystem::path& file, std::string_view bytes) {
  // concat adds the suffix without a separator, giving "model.json.tmp" in the same directory, so
  // the rename stays within one file system.
  const auto temporary = std::filesystem::path(file).concat(".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends here, since writing to a failed stream does nothing and the flush
    // then reports failure. The block closes the stream before the rename.
    if (!out.flush()) return Error::read_error("cannot write " + temporary.string());
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) return Error::read_error("cannot replace " + file.string() + ": " + error.message());
  return Ok{};
}

}  // namespace

Result<std::shared_ptr<const UserModel>> UserModels::current(std::string_view user) {
  std::lock_guard lock(mutex_);
  // Returning a shared pointer lets a request finish with its model after another run has replaced
  // it.
  if (const auto found = loaded_.find(user); found != loaded_.end()) return found->second;
  const auto dir = service_.audit->user_dir(user);
  std::ifstream in(dir / kModelRecordFileName);
  if (!in) return Error::not_found();
  std::stringstream text;
  text << in.rdbuf();
  auto record = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded() || !record.is_object()) {
    return Error::read_error("model record of this user is damaged; train again");
  }
  auto model = model::load_model(dir / model::kModelFileName);
  if (!model) {
    if (model.error().kind == Error::Kind::not_found) return Error::not_found();
    return std::move(model).error();
  }
  auto entry = std::make_shared<const UserModel>(UserModel{std::move(model).value(), std::move(record)});
  // The lock has been held since the lookup, so the key is still absent and emplace inserts.
  loaded_.emplace(std::string(user), entry);
  return std::shared_ptr<const UserModel>(entry);
}

Status UserModels::install(std::string_view user, model::Model model, nlohmann::ordered_json record) {
  const auto dir = service_.audit->user_dir(user);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Error::read_error("cannot create " + dir.string() + ": " + error.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
  std::lock_guard lock(mutex_);
  // The cache is only replaced once both files are written; a failure between the two
  // leaves files that the next run rewrites.
  if (auto saved = model::save_model(model, dir / model::kModelFileName); !saved) return saved;
  if (auto written = write_file_atomically(dir / kModelRecordFileName, record.dump(2)); !written) return written;
  loaded_[std::string(user)] = std::make_shared<const UserModel>(UserModel{std::move(model), std::move(record)});
  return Ok{};
}

Result<int64_t> UserModels::remove(std::string_view user) {
  const auto dir = service_.audit->user_dir(user);
  std::lock_guard lock(mutex_);
  loaded_.erase(std::string(user));
  int64_t bytes = 0;
  for (const auto& name : {std::string(model::kModelFileName), std::string(kModelRecordFileName)}) {
    // Four paths are tried: each of the two files and its ".tmp" sibling, which an interrupted
    // write can leave behind.
    for (const auto& file : {dir / name, std::filesystem::path(dir / name).concat(".tmp")}) {
      std::error_code error;
      const auto size = std::filesystem::file_size(file, error);
      // A file whose size cannot be read, as when it does not exist, is passed over, so removing
      // an absent model returns 0.
      if (error) continue;
      if (!std::filesystem::remove(file, error) || error) {
        return Error::read_error("cannot remove " + file.string() + ": " + error.message());
      }
      bytes += static_cast<int64_t>(size);
    }
  }
  return bytes;
}

}  // namespace qnl::backend
