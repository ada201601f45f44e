#include "documents_upload.h"

namespace qnl {

Result<IngestReport> upload_documents(std::string_view, const std::vector<std::string>&) {
  return CommandError::internal("not available yet");
}

}  // namespace qnl
