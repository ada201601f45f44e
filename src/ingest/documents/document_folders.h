// Folders among the documents the user gave (picked or dropped), replaced by the documents in
// them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/environment.h"

namespace qnl {

// The extensions a folder contributes, those of the file dialog's "Documents" filter
// (web/src/lib/document-picker.ts).
inline constexpr std::array<std::string_view, 4> DOCUMENT_EXTENSIONS = {"pdf", "docx", "txt", "md"};
// A folder is listed only when its depth below the given one (which is 0) is at most this.
inline constexpr uint32_t DOCUMENT_FOLDER_MAX_DEPTH = 6;
// Most documents one call takes from folders; the rest are left out.
inline constexpr uint64_t DOCUMENT_FOLDER_LIMIT = 2000;

// `paths` in order, each folder replaced by the regular files below it (by name, to
// DOCUMENT_FOLDER_MAX_DEPTH) with one of DOCUMENT_EXTENSIONS, hidden entries skipped. Links are
// followed, but folders give every file and folder once, by device and inode: neither a link loop
// nor a file also given by itself repeats one. A path that is not a folder stays as given (also
// when given again), for the upload to send or report, unless a folder gave it already. Fails with
// the listing error when a given folder cannot be listed; folders below it that cannot be are
// passed over.
Result<std::vector<std::string>> expand_document_paths(const std::vector<std::string>& paths,
                                                       const Environment& env);

}  // namespace qnl
