// Media types of page assets.
#pragma once

#include <string_view>

namespace qnl {

// The media type of the file at `key` whose content begins with `head`: by the key's
// extension when it is a known one, otherwise by the file's leading bytes, and
// "application/octet-stream" when neither says. The result has static storage.
std::string_view content_type_for(std::string_view key, std::string_view head);

// The media type that the leading bytes `head` announce, or "application/octet-stream".
std::string_view sniff_content_type(std::string_view head);

}  // namespace qnl
