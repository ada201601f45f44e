// The notes source: text, Markdown and RTF files under Documents, Desktop and Notes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "common/source_item.h"
#include "core/environment.h"
#include "core/records.h"

namespace qnl {

// Counts note files under the note roots (capped at NOTES_LIMIT); not_found without a root.
// Reads metadata only.
SourceStatus notes_status(const Environment& env = system_environment());

// Reads note files as items, from at most min(limit, NOTES_LIMIT) collected files; files that
// give no item still count. Ids are distinct: a path that is not UTF-8 and whose replaced
// form another item shares gets "#" and the path with bytes from 0x80 up and "%" as %XX.
// not_found when HOME is unset or no root exists.
Result<std::vector<SourceItem>> read_note_items(std::optional<uint64_t> limit,
                                                const Environment& env = system_environment());

}  // namespace qnl
