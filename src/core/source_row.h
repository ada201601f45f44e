// The shape of one row of the sources table: the names a local source goes by, from its card
// on the pages to the batch the backend stores, and how the host reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/source_item.h"
#include "core/environment.h"
#include "core/http_client.h"
#include "core/records.h"

namespace qnl {

// An item batch body as item_batch_json writes it, and the number of items in it.
struct ItemBatchBody {
  std::string body;
  uint64_t items = 0;
};

// Reads a whole source as items, at most `limit` of them. Blocking.
using ItemReader = Result<std::vector<SourceItem>> (*)(std::optional<uint64_t> limit,
                                                       const Environment& env);
// Reads a whole source straight into a batch body, so that no list of records is held.
// Blocking.
using BatchReader = Result<ItemBatchBody> (*)(std::optional<uint64_t> limit,
                                              const Environment& env);
// Uploads files the user picked, one request each, and reports what the backend took.
// Blocking.
using PickedFilesUpload = Result<IngestReport> (*)(std::string_view user_id,
                                                   const std::vector<std::string>& paths,
                                                   const RequestLimits& limits,
                                                   const Environment& env);
// Reads exports the user picked on this machine and posts their items, `me` naming the
// participant who is the user. Blocking.
using PickedExportsIngest = Result<IngestReport> (*)(std::string_view user_id,
                                                     const std::vector<std::string>& paths,
                                                     std::string_view me,
                                                     const RequestLimits& limits,
                                                     const Environment& env);
// How a source is read; the ingest pipeline runs each kind its own way.
using SourceReader = std::variant<ItemReader, BatchReader, PickedFilesUpload, PickedExportsIngest>;

// What a source's inspect command answers of the files the user picked, before any is
// ingested. Blocking.
using PickedFilesInspect = Result<OrderedJson> (*)(const std::vector<std::string>& paths,
                                                   const Environment& env);

// What a status command reports of a source; problems are folded into the status.
using StatusReader = SourceStatus (*)(const Environment& env);

struct SourceRow {
  std::string_view page_id;         // the card's id on the pages ("messages", "notes", …)
  std::string_view status_command;  // empty when the source has no status command
  std::string_view ingest_command;
  std::string_view inspect_command = {};  // empty unless the page inspects picked files first
  std::string_view backend_kind;          // batch "kind"
  std::string_view source_id;             // batch and report "source_id"
  std::string_view report_source;         // report "source"
  StatusReader status = nullptr;          // null when the source has no status command
  PickedFilesInspect inspect = nullptr;   // null when the source has no inspect command
  SourceReader reader;
};

}  // namespace qnl
