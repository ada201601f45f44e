/*
 * Prepares the service's storage and builds the ServiceContext its parts share. The order is
 * fixed: data directory, lock, core migration on a separate connection, connection pool, then the
 * stores that use the pool. The first step to fail returns its error, and what was built before it
 * is destroyed on the way out.
 */
#include "runs/service_context.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "storage/migrations.h"

namespace qnl::backend {
namespace {

// Connections for request threads, stream readers and run workers together.
constexpr size_t kPoolSize = 16;

// Creates missing directories one level at a time, each with mode 0700; those that already exist
// keep their mode.
Status make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (std::filesystem::exists(partial, ec)) continue;
    // EEXIST is accepted because another process may create the directory after the check above.
    // If a plain file took the name, the check after the loop reports it.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::internal("data directory: mkdir " + partial.string() + ": " +
                             std::strerror(errno));
    }
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return Error::internal("data directory: " + dir.string() + " is not a directory");
  }
  return Ok{};
}

}  // namespace

std::optional<std::filesystem::path> default_data_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME would otherwise give the relative path ".qnl-dev/storage", which depends on the
  // working directory.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".qnl-dev" / "storage";
}

Result<std::unique_ptr<ServiceContext>> open_service_context(ServiceOptions options) {
  if (options.data_dir.empty()) {
    auto fallback = default_data_dir();
    if (!fallback) return Error::internal("HOME is not set; pass --data-dir");
    options.data_dir = *fallback;
  }
  if (auto made = make_private_dirs(options.data_dir); !made) return std::move(made).error();
  auto lock = DataDirLock::acquire(options.data_dir);
  if (!lock) return std::move(lock).error();
  const auto db_path = options.data_dir / std::string(kDatabaseFileName);
  {
    // This connection is gone at the end of the block, before the pool opens its own on the
    // migrated database.
    auto db = Database::open(db_path);
    if (!db) return std::move(db).error();
    if (auto migrated = migrate_core(*db); !migrated) return std::move(migrated).error();
  }
  auto pool = ConnectionPool::open(db_path, kPoolSize);
  if (!pool) return std::move(pool).error();
  auto context = std::make_unique<ServiceContext>();
  context->lock.emplace(std::move(lock).value());
  // `options` is moved from here on, so the audit log below takes the directory from
  // `context->options`.
  context->options = std::move(options);
  context->pool = std::move(pool).value();
  context->items = std::make_unique<ItemStore>(*context->pool);
  context->runs = std::make_unique<RunStore>(*context->pool);
  context->curated = std::make_unique<CuratedStore>(*context->pool);
  context->audit = std::make_unique<AuditLog>(context->options.data_dir);
  // Needs the run store, so it is built after it.
  context->events = std::make_unique<EventHub>(*context->runs);
  context->chats = std::make_unique<ChatStore>(*context->pool);
  if (auto migrated = context->chats->migrate(); !migrated) return std::move(migrated).error();
  return context;
}

}  // namespace qnl::backend
