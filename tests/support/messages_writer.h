// Writing Messages-like databases: the shared table schema and the archived form of a
// message's text. Free of GTest, so the benchmark and the demo-home tool use it too.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace qnl::testing {

// Creates the Messages tables and indexes in `db` where missing.
Status create_messages_tables(sqlite3* db);

// A typed-stream-like archive holding `text` behind "NSString" the way Messages stores it in
// attributedBody, with the length in the 1-, 2- or 4-byte form as the size needs.
std::string archived_text(std::string_view text);

}  // namespace qnl::testing
