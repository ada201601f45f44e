// What every part of the service shares: its options, storage, audit log and live events.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runs/event_hub.h"
#include "runs/user_locks.h"
#include "storage/audit_log.h"
#include "storage/chat_store.h"
#include "storage/curated_store.h"
#include "storage/data_dir_lock.h"
#include "storage/item_store.h"
#include "storage/run_store.h"
#include "storage/sqlite.h"

namespace qnl::backend {

// The window's scheme origin and the default origins of `qnl-desktop serve`.
inline const std::vector<std::string> kDefaultAllowedOrigins = {
    "qnl://localhost", "http://127.0.0.1:8080", "http://localhost:8080"};

// Who may call: page origins allowed by CORS and Host names accepted besides the loopback
// ones. Checked by http/access_policy.h; kept here so that options sit below the routes.
struct AccessPolicy {
  std::vector<std::string> allowed_origins = kDefaultAllowedOrigins;
  // Host names accepted besides the loopback ones (only when serving beyond loopback).
  std::vector<std::string> extra_hosts;
};

// Default bound on request bodies: 512 MiB.
inline constexpr size_t kDefaultMaxBodyBytes = 512ull * 1024 * 1024;

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 8000;
  std::filesystem::path data_dir;  // empty: ~/.qnl-dev/storage
  AccessPolicy access;
  bool allow_remote = false;  // listen on an address other than loopback
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Pause before each run stage, to watch a run unfold (or interrupt one) by hand.
  std::chrono::milliseconds stage_delay{0};
  // Pause after each training step, to watch the loss curve grow by hand.
  std::chrono::milliseconds step_delay{0};
  // The language-model program (empty: not installed) and the base model it starts from.
  std::filesystem::path lm_program;
  std::string base_model = "HuggingFaceTB/SmolLM2-135M-Instruct";
  // "auto" (the language model when a base model can be had), "lora" or "ngram".
  std::string engine = "auto";
  // Longest LoRA training of a run; the step count is capped to fit.
  std::chrono::seconds train_time_budget{240};
};

// The database file inside the data directory.
inline constexpr std::string_view kDatabaseFileName = "qnl-backend.sqlite3";

struct ServiceContext {
  ServiceOptions options;
  // Held first and released last: no second service touches the database meanwhile.
  std::optional<DataDirLock> lock;
  std::unique_ptr<ConnectionPool> pool;
  std::unique_ptr<ItemStore> items;
  std::unique_ptr<RunStore> runs;
  std::unique_ptr<CuratedStore> curated;
  std::unique_ptr<AuditLog> audit;
  std::unique_ptr<EventHub> events;
  std::unique_ptr<ChatStore> chats;
  // Orders deletions, run starts, chat messages and the eval and export reads of each user.
  UserLocks user_locks;
};

// Creates the data directory (owner-only), locks it against a second service, opens and
// migrates the database, and builds the stores. Fails with a message naming what could not be
// prepared, or the process that holds the directory.
Result<std::unique_ptr<ServiceContext>> open_service_context(ServiceOptions options);

// The default data directory: $HOME/.qnl-dev/storage; nullopt when HOME is unset.
std::optional<std::filesystem::path> default_data_dir();

}  // namespace qnl::backend
