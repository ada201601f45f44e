// The Mail source: the user's sent mail in the local store of the original platform and in
// the stores of Linux mail clients (client_stores.h), counted and read as items.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "common/source_item.h"
#include "core/records.h"
#include "ingest/mail/mail_store.h"

namespace qnl {

// Most sent-message files that mail_status counts.
inline constexpr uint64_t MAIL_STATUS_LIMIT = 20000;

// Counts the sent mail, capped at MAIL_STATUS_LIMIT: the sent-message files of the store under
// $HOME/Library/Mail (opening none of them), then the items the clients' stores give (read as
// read_mail_items reads them). "not_found" without any store; "permission_denied" or "error:"
// + the system's text when the Library store's root cannot be listed, or when there is no
// store and a client's folder exists but cannot be listed.
SourceStatus mail_status(const Environment& env = system_environment());

// Reads the sent messages of all stores as items, at most `limit`: the Library store's files,
// then the clients' stores (read_client_mail); files that cannot be read or parsed are passed
// over. not_found when there is no store; otherwise the errors mail_status reports.
Result<std::vector<SourceItem>> read_mail_items(std::optional<uint64_t> limit,
                                                const Environment& env = system_environment());

}  // namespace qnl
