/*
 * Builds the labels of a document upload: a file name and extension from the path, a kind from the
 * extension, a source id from the clock, and a quoted form value. Name and extension both start
 * from last_component, so they agree on which part of the path counts.
 */
#include "ingest/documents/document_names.h"

#include <array>
#include <ctime>

#include "common/unicode_text.h"
#include "core/backend_client.h"

namespace qnl {

namespace {

// The last component the way a path library sees it: trailing "/" and "." components do not
// count, and "..", "." or nothing at all means there is none.
std::string_view last_component(std::string_view path) {
  // Each pass may expose more to strip: "a/b/./" becomes "a/b/.", then "a/b/", then "a/b". A lone
  // "/" is kept and yields no component.
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return {};
  return last;
}

}  // namespace

std::string document_file_name(std::string_view path) {
  const std::string_view last = last_component(path);
  if (last.empty() || !is_valid_utf8(last)) return "upload";
  return std::string(last);
}

std::string document_extension(std::string_view path) {
  const std::string_view last = last_component(path);
  const size_t dot = last.rfind('.');
  // A leading dot belongs to the name, so ".env" has no extension, while "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = last.substr(dot + 1);
  if (!is_valid_utf8(extension)) return {};
  return to_lower_unicode(extension);
}

std::string_view document_kind(std::string_view extension) {
  // The match is exact, so the extension must already be in lower case, as document_extension
  // returns it.
  static constexpr std::array<std::string_view, 5> kTextExtensions = {"md", "mdx", "markdown",
                                                                      "txt", "rtf"};
  for (const std::string_view text : kTextExtensions) {
    if (extension == text) return "text";
  }
  return "document";
}

std::string documents_source_id(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  char stamp[32] = {0};
  // gmtime_r fills the local `utc`, so threads share no buffer; the epoch gives
  // "documents-19700101-000000".
  if (gmtime_r(&seconds, &utc) == nullptr ||
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc) == 0) {
    return "documents-00000000-000000";
  }
  return std::string("documents-") + stamp;
}

std::string quoted_form_parameter(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // A raw quote would end the value early and a line break would end its header line; other
    // bytes, "%" included, pass unchanged.
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace qnl
