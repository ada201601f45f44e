// The hub's JSON answers about a model: which commit a revision is and which files it holds,
// and what each file should be (size and checksum).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "hub/file_digest.h"

namespace qnl::lm {

struct RevisionInfo {
  std::string commit;              // 40 lower-case hex digits
  std::vector<std::string> files;  // the "siblings" the answer lists
};

// Reads the answer of /api/models/{id}/revision/{revision}; fails when it names no commit.
Result<RevisionInfo> parse_revision_info(std::string_view body);

// What the hub says a file should be.
struct ExpectedFile {
  std::optional<std::uint64_t> size;
  std::string digest;  // lower-case hex; empty when unknown
  DigestKind kind = DigestKind::sha256;
};

// Reads the answer of /api/models/{id}/tree/{commit}: path -> what the file should be (the
// LFS SHA-256 where given, else git's blob SHA-1). Entries it cannot read are left out.
std::map<std::string, ExpectedFile> parse_tree_listing(std::string_view body);

// True when `text` is `length` lower-case hex digits.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace qnl::lm
