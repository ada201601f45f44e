/*
 * Turns two JSON answers of the hub into plain structs. Parsing throws nothing: a malformed body
 * becomes a discarded value, which the type checks then turn away. A revision without a usable
 * commit is an error, while a tree listing that can't be read is an empty map.
 */
#include "hub/hub_listing.h"

#include <nlohmann/json.hpp>

namespace qnl::lm {
namespace {

using nlohmann::json;

// The pointer refers into `object`, so it is good only while the parsed document lives.
const std::string* string_at(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A negative, fractional or quoted size counts as unknown.
std::optional<std::uint64_t> size_at(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<RevisionInfo> parse_revision_info(std::string_view body) {
  const json document = json::parse(body, nullptr, false);
  const std::string* commit = string_at(document, "sha");
  // A discarded document is no object, so a malformed body also ends here.
  if (commit == nullptr || !is_lower_hex(*commit, 40)) {
    return Error::http_error("the hub's answer names no commit");
  }
  RevisionInfo info{*commit, {}};
  const auto siblings = document.find("siblings");
  // A missing list is no failure: the commit is returned with no files.
  if (siblings != document.end() && siblings->is_array()) {
    for (const auto& sibling : *siblings) {
      if (const std::string* name = string_at(sibling, "rfilename")) info.files.push_back(*name);
    }
  }
  return info;
}

std::map<std::string, ExpectedFile> parse_tree_listing(std::string_view body) {
  std::map<std::string, ExpectedFile> listing;
  const json entries = json::parse(body, nullptr, false);
  if (!entries.is_array()) return listing;
  for (const auto& entry : entries) {
    const std::string* path = string_at(entry, "path");
    if (path == nullptr) continue;
    ExpectedFile expected;
    expected.size = size_at(entry, "size");
    const auto lfs = entry.find("lfs");
    const std::string* lfs_oid = lfs != entry.end() ? string_at(*lfs, "oid") : nullptr;
    const std::string* oid = string_at(entry, "oid");
    // Tried first because git's blob of an LFS file is only the pointer text, whose SHA-1 would
    // not match the content.
    if (lfs_oid != nullptr && is_lower_hex(*lfs_oid, 64)) {
      expected.digest = *lfs_oid;
      expected.kind = DigestKind::sha256;
      if (auto size = size_at(*lfs, "size")) expected.size = size;
    } else if (oid != nullptr && is_lower_hex(*oid, 40)) {
      expected.digest = *oid;
      expected.kind = DigestKind::git_blob_sha1;
    }
    // An entry without a usable digest is still listed, and a repeated path keeps the last entry.
    listing[*path] = expected;
  }
  return listing;
}

}  // namespace qnl::lm
