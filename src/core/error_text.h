// How the host names and describes an error to the pages: the wire kind and the human text.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qnl {

// The kind's wire name: "not_found", "permission_denied", "read_error", "http_error", "internal".
std::string_view kind_name(Error::Kind kind);

// The human description, e.g. "read error: disk I/O error" or the Full Disk Access hint.
std::string describe(const Error& error);

}  // namespace qnl
