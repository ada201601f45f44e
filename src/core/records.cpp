/*
 * Turns command results and errors into JSON objects whose keys keep the order they are added in,
 * with the error's kind spelled by kind_name.
 */
#include "core/records.h"
#include "core/error_text.h"

namespace qnl {

OrderedJson to_json(const SourceStatus& status) {
  OrderedJson j = OrderedJson::object();
  j["chat_db_exists"] = status.chat_db_exists;
  j["can_read"] = status.can_read;
  // A missing count is written as null, so the key stays present; a count of 0 is written as 0.
  j["message_count"] = status.message_count ? OrderedJson(*status.message_count) : OrderedJson();
  j["error"] = status.error ? OrderedJson(*status.error) : OrderedJson();
  return j;
}

OrderedJson to_json(const IngestReport& report) {
  OrderedJson j = OrderedJson::object();
  j["source"] = report.source;
  j["source_id"] = report.source_id;
  j["items_ingested"] = report.items_ingested;
  return j;
}

OrderedJson to_json(const Error& error) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = std::string(kind_name(error.kind));
  if (error.carries_text()) j["message"] = error.message;
  return j;
}

}  // namespace qnl
