// The user's local sources, one row each. Start here to follow a source: its status and ingest
// command names, the names its batch and report carry, and the function that reads it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/source_row.h"

namespace qnl {

// Every source the host reads, in the order of the pages' cards, then mail.
std::span<const SourceRow> source_table();

// The row whose status, ingest or inspect command is `command`; null for any other name.
const SourceRow* find_source_by_command(std::string_view command);

}  // namespace qnl
