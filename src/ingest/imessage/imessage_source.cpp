#include "imessage_source.h"

namespace qnl {

Result<std::string> chat_db_path() { return CommandError::not_found(); }

SourceStatus imessage_status() { return SourceStatus::failed("not available yet"); }

Result<std::vector<SourceItem>> read_imessage_items(const std::string&, std::optional<uint64_t>) {
  return CommandError::internal("not available yet");
}

}  // namespace qnl
