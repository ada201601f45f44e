// Turning one note file into the item the backend receives.
#pragma once

#include <optional>
#include <string>

#include "common/source_item.h"
#include "core/environment.h"

namespace qnl {

// Reads the regular file at `path` as UTF-8 (RTF markup filtered when the extension is exactly
// "rtf"), trims it and fills the item: source_type "notes", source_id the path, is_user true,
// subject the stem, metadata "filename", timestamp the modification time in UTC. nullopt when
// the file cannot be read, is not UTF-8, is larger than NOTE_MAX_BYTES or holds only white space.
std::optional<SourceItem> note_item(const std::string& path,
                                    const Environment& env = system_environment());

}  // namespace qnl
