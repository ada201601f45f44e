#include "storage/migrations.h"

#include <array>
#include <string>

namespace qnl::backend {
namespace {

// Never edit a step once released; add a new one.
constexpr std::array<std::string_view, 2> kCoreSteps = {
    R"sql(
CREATE TABLE items(
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  batch_source_id TEXT NOT NULL,
  upload_id INTEGER REFERENCES uploads(id),
  source_type TEXT NOT NULL,
  source_id TEXT NOT NULL,
  content TEXT NOT NULL,
  timestamp TEXT,
  time_ms INTEGER,
  thread_id TEXT,
  author_identifier TEXT,
  is_user INTEGER,
  subject TEXT,
  metadata TEXT,
  identity BLOB NOT NULL,
  received_at TEXT NOT NULL,
  UNIQUE(user_id, identity)
);
CREATE INDEX items_by_user ON items(user_id, id);
CREATE TABLE item_counts(
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_count INTEGER NOT NULL,
  PRIMARY KEY(user_id, kind)
) WITHOUT ROWID;
CREATE TABLE uploads(
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  format TEXT NOT NULL,
  upload_kind TEXT,
  item_count INTEGER NOT NULL,
  accepted INTEGER NOT NULL,
  received_at TEXT NOT NULL
);
CREATE INDEX uploads_by_user ON uploads(user_id, id);
CREATE TABLE runs(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('running', 'completed', 'failed')),
  skip_eval INTEGER NOT NULL,
  skip_deploy INTEGER NOT NULL,
  item_watermark INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  finished_at TEXT,
  failure TEXT
);
CREATE INDEX runs_by_user ON runs(user_id, seq);
CREATE TABLE run_events(
  run_id TEXT NOT NULL REFERENCES runs(id),
  seq INTEGER NOT NULL,
  stage TEXT NOT NULL,
  event TEXT NOT NULL,
  status TEXT NOT NULL,
  timestamp TEXT NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY(run_id, seq)
) WITHOUT ROWID;
CREATE TABLE curated_examples(
  run_id TEXT NOT NULL REFERENCES runs(id),
  ordinal INTEGER NOT NULL,
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  thread_id TEXT,
  context TEXT NOT NULL,
  completion TEXT NOT NULL,
  item_ids TEXT NOT NULL,
  time_ms INTEGER,
  PRIMARY KEY(run_id, ordinal)
) WITHOUT ROWID;
CREATE TABLE style_profiles(
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  user_id TEXT NOT NULL,
  profile TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql",
    // Deletions recorded before they start, so that one cut short is finished at start-up.
    R"sql(
CREATE TABLE pending_deletions(
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  target TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql",
};

}  // namespace

Result<int64_t> schema_version(Database& db, std::string_view component) {
  if (auto made = db.exec("CREATE TABLE IF NOT EXISTS schema_versions(component TEXT PRIMARY KEY, "
                          "version INTEGER NOT NULL)");
      !made) {
    return std::move(made).error();
  }
  auto query = db.prepare("SELECT version FROM schema_versions WHERE component = ?");
  if (!query) return std::move(query).error();
  query->bind(1, component);
  auto row = query->step();
  if (!row) return std::move(row).error();
  return *row ? query->integer(0) : int64_t{0};
}

Status apply_migrations(Database& db, std::string_view component,
                        std::span<const std::string_view> steps) {
  auto current = schema_version(db, component);
  if (!current) return std::move(current).error();
  const auto known = static_cast<int64_t>(steps.size());
  if (*current > known) {
    return Error::internal("database schema of " + std::string(component) + " is version " +
                           std::to_string(*current) + ", newer than this build knows (" +
                           std::to_string(known) + ")");
  }
  for (int64_t version = *current; version < known; ++version) {
    auto applied = db.transaction([&]() -> Status {
      if (auto step = db.exec(steps[static_cast<size_t>(version)]); !step) return step;
      auto record = db.prepare(
          "INSERT INTO schema_versions(component, version) VALUES(?, ?) "
          "ON CONFLICT(component) DO UPDATE SET version = excluded.version");
      if (!record) return std::move(record).error();
      return record->bind(1, component).bind(2, version + 1).run();
    });
    if (!applied) return applied;
  }
  return Ok{};
}

std::span<const std::string_view> core_migrations() { return kCoreSteps; }

Status migrate_core(Database& db) { return apply_migrations(db, "core", core_migrations()); }

}  // namespace qnl::backend
