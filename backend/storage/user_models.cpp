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

std::string describe_errno(const std::filesystem::path& path, const char* action) {
  return std::string(action) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

Status save_model_file(const model::Model& model, const std::filesystem::path& file) {
  if (!model.trained()) return Error::internal("save model: the model is not trained");
  return write_file_atomically(file, model::serialize_model(model));
}

Result<model::Model> load_model_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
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
  if (!model) {
    if (model.error().kind == Error::Kind::not_found) return Error::not_found();
    return std::move(model).error();
  }
  auto entry =
      std::make_shared<const UserModel>(UserModel{std::move(model).value(), std::move(record)});
  loaded_.emplace(std::string(user), entry);
  return std::shared_ptr<const UserModel>(entry);
}

Status UserModels::install(std::string_view user, model::Model model,
                           nlohmann::ordered_json record) {
  const auto dir = audit_.user_dir(user);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Error::read_error("cannot create " + dir.string() + ": " + error.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
  std::lock_guard lock(mutex_);
  // The cache is only replaced once both files are written; a failure between the two
  // leaves files that the next run rewrites.
  if (auto saved = save_model_file(model, dir / model::kModelFileName); !saved) return saved;
  if (auto written = write_file_atomically(dir / kModelRecordFileName, record.dump(2)); !written)
    return written;
  loaded_[std::string(user)] =
      std::make_shared<const UserModel>(UserModel{std::move(model), std::move(record)});
  return Ok{};
}

namespace {

// The model's files in `dir` and any temporary a stopped writer left beside them.
std::vector<std::filesystem::path> model_files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir, listed)) {
    const std::string name = entry.path().filename().string();
    for (const std::string_view kept : {model::kModelFileName, kModelRecordFileName}) {
      if (name == kept || name.starts_with(std::string(kept) + ".tmp"))
        files.push_back(entry.path());
    }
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
  loaded_.erase(std::string(user));
  const auto files = model_files_in(dir);
  int64_t bytes = 0;
  for (const auto& file : files) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) continue;
    if (!std::filesystem::remove(file, error) || error) {
      return Error::read_error("cannot remove " + file.string() + ": " + error.message());
    }
    bytes += static_cast<int64_t>(size);
  }
  return bytes;
}

}  // namespace qnl::backend
