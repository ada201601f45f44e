#include "notes_source.h"

namespace qnl {

SourceStatus notes_status() { return SourceStatus::not_found(); }

Result<std::vector<SourceItem>> read_note_items(std::optional<uint64_t>) {
  return CommandError::internal("not available yet");
}

}  // namespace qnl
