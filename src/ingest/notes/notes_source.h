// The notes source: text, Markdown and RTF files under Documents, Desktop and Notes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "records.h"
#include "result.h"
#include "source_item.h"

namespace qnl {

// Counts note files under the note roots (capped at 5000).
SourceStatus notes_status();

// Reads note files as items, at most min(limit, 5000) files.
Result<std::vector<SourceItem>> read_note_items(std::optional<uint64_t> limit);

}  // namespace qnl
