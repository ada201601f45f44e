// The Mail source: status of the local store and reading sent messages as items.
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

// Finds the store under $HOME/Library/Mail and counts its sent-message files, capped at
// MAIL_STATUS_LIMIT, opening none of them. "not_found" without a store; "permission_denied"
// or "error:" + the system's text when the store's root cannot be listed.
SourceStatus mail_status(const Environment& env = system_environment());

// Reads the sent messages of the store as items, from at most `limit` files; files that
// cannot be read or parsed are passed over. not_found when there is no store; a store that
// cannot be listed is its listing error, as mail_status reports it.
Result<std::vector<SourceItem>> read_mail_items(std::optional<uint64_t> limit,
                                                const Environment& env = system_environment());

}  // namespace qnl
