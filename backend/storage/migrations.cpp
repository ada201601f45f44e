/*
 * Brings a database up to date by running, in order, the SQL steps a component has not had yet.
 * The number of steps already run is kept per component in `schema_versions`, so several
 * components can share one database without disturbing each other's count. The core's steps are
 * one fixed list, where a step's position is its version; moving or removing an entry would make
 * databases already in use run the wrong SQL. Errors are returned to the caller at the first
 * failure, and later steps are then not tried.
 */
#include "storage/migrations.h"

#include <array>
#include <string>

namespace qnl::backend {
namespace {

// Never edit a step once released; add a new one.
constexpr std::array<std::string_view, 3> kCoreSteps = {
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
    // Runs may end "stopped" (by the user, a deletion or shutdown). SQLite cannot change a
    // CHECK in place: the table is made again under the same name (foreign keys are off while
    // migrating and checked before the step commits).
    R"sql(
CREATE TABLE runs_next(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('running', 'completed', 'failed', 'stopped')),
  skip_eval INTEGER NOT NULL,
  skip_deploy INTEGER NOT NULL,
  item_watermark INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  finished_at TEXT,
  failure TEXT
);
INSERT INTO runs_next SELECT seq, id, user_id, state, skip_eval, skip_deploy, item_watermark,
  created_at, finished_at, failure FROM runs;
DROP TABLE runs;
ALTER TABLE runs_next RENAME TO runs;
CREATE INDEX runs_by_user ON runs(user_id, seq);
)sql",
};

}  // namespace

// Makes the version table when it is absent, so even this query may write to the database and
// needs a connection that can. That lets it run on a brand-new file, before any migration has been
// applied.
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
  // A step that yields no row means the component was never migrated, and column 0 may be read
  // only when there is a row.
  return *row ? query->integer(0) : int64_t{0};
}

// Compares the recorded version with the number of steps and runs the difference. Each step
// commits on its own, so when a later one fails the earlier ones stay applied and the next call
// resumes after them.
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
  // Returning here leaves the connection's foreign key setting as it was; the paths below that run
  // steps end by trying to turn it on.
  if (*current == known) return Ok{};
  // A step may make a table again (the only way to change its constraints in SQLite), which
  // needs foreign keys off; each step checks them itself before it commits.
  if (auto off = db.exec("PRAGMA foreign_keys=OFF"); !off) return off;
  for (int64_t version = *current; version < known; ++version) {
    auto applied = db.transaction([&]() -> Status {
      if (auto step = db.exec(steps[static_cast<size_t>(version)]); !step) return step;
      // Without a table name this checks the whole database and yields one row per violation, so a
      // single row is enough to refuse the step, even if the bad row lies in a table the step did
      // not touch.
      auto check = db.prepare("PRAGMA foreign_key_check");
      if (!check) return std::move(check).error();
      auto violation = check->step();
      if (!violation) return std::move(violation).error();
      if (*violation) {
        return Error::internal("database migration " + std::to_string(version + 1) + " of " +
                               std::string(component) + " broke a foreign key");
      }
      // Written in the same transaction as the step, so the schema and its recorded version change
      // together. The upsert covers both the first step, when there is no row yet, and the later
      // ones.
      auto record = db.prepare(
          "INSERT INTO schema_versions(component, version) VALUES(?, ?) "
          "ON CONFLICT(component) DO UPDATE SET version = excluded.version");
      if (!record) return std::move(record).error();
      return record->bind(1, component).bind(2, version + 1).run();
    });
    // Enforcement is switched back on before leaving, and the result of that is dropped so that
    // the caller gets the migration's own error.
    if (!applied) {
      (void)db.exec("PRAGMA foreign_keys=ON");
      return applied;
    }
  }
  return db.exec("PRAGMA foreign_keys=ON");
}

// The span points into a constant array that lives as long as the program, so callers may keep it.
std::span<const std::string_view> core_migrations() { return kCoreSteps; }

Status migrate_core(Database& db) { return apply_migrations(db, "core", core_migrations()); }

}  // namespace qnl::backend
