// Versioned schema migrations, kept in code. Each component (the service core, the model
// library) owns an ordered list of steps and its own version number in `schema_versions`.
#pragma once

#include <span>
#include <string_view>

#include "storage/sqlite.h"

namespace qnl::backend {

// Applies the steps of `component` that the database has not seen yet, each in its own
// transaction, and records the new version. A database whose recorded version is newer than
// `steps` knows is refused: an older build must not write a newer schema.
Status apply_migrations(Database& db, std::string_view component,
                        std::span<const std::string_view> steps);

// The schema version recorded for `component`; 0 when none.
Result<int64_t> schema_version(Database& db, std::string_view component);

// The service core's migration steps: items, uploads, runs, events, curated data.
std::span<const std::string_view> core_migrations();

// Applies the core migrations.
Status migrate_core(Database& db);

}  // namespace qnl::backend
