// The result records of the status and ingest commands and their JSON forms.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace qnl {

using OrderedJson = nlohmann::ordered_json;

// What a status command found: same four keys for every source.
struct SourceStatus {
  bool chat_db_exists = false;
  bool can_read = false;
  std::optional<int64_t> message_count;
  std::optional<std::string> error;  // "not_found", "permission_denied" or "error:" + text

  static SourceStatus not_found() { return {false, false, std::nullopt, "not_found"}; }
  static SourceStatus permission_denied() {
    return {true, false, std::nullopt, "permission_denied"};
  }
  static SourceStatus failed(const std::string& description) {
    return {true, false, std::nullopt, "error:" + description};
  }
  static SourceStatus readable(std::optional<int64_t> count) {
    return {true, true, count, std::nullopt};
  }

  friend bool operator==(const SourceStatus&, const SourceStatus&) = default;
};

// What an ingest command delivered.
struct IngestReport {
  std::string source;
  std::string source_id;
  uint64_t items_ingested = 0;

  friend bool operator==(const IngestReport&, const IngestReport&) = default;
};

OrderedJson to_json(const SourceStatus& status);
OrderedJson to_json(const IngestReport& report);
// {"kind":…} plus "message" for the kinds that carry a text.
OrderedJson to_json(const Error& error);

}  // namespace qnl
