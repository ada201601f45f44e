#include "mail_source.h"

namespace qnl {

SourceStatus mail_status() { return SourceStatus::failed("not available yet"); }

Result<std::vector<SourceItem>> read_mail_items(std::optional<uint64_t>) {
  return CommandError::internal("not available yet");
}

}  // namespace qnl
