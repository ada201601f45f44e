/*
 * Turns the page's JSON arguments into dialog options, and the chosen paths back into JSON.
 * Decoding checks each key's type and size and stops at the first error, whose text names the key.
 * Extensions are limited to a small character set here, which is what lets extension_pattern copy
 * them into a glob without escaping.
 */
#include "shell/gtk/open_dialog_options.h"

#include <utility>

namespace qnl::shell {
namespace {

constexpr std::size_t kMaxFilters = 32;
constexpr std::size_t kMaxExtensions = 64;
constexpr std::size_t kMaxTextLength = 256;

// The page gets the text alone, as the shell's own argument errors read.
Error argument_error(std::string_view key, std::string_view what) {
  return Error::internal("invalid args `" + std::string(key) +
                         "` for command `plugin:dialog|open`: " + std::string(what));
}

// ASCII only: the window sets the user's locale, which must not widen what is accepted.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The dot allows compound extensions such as "tar.gz". Glob characters such as '?' and '[' are
// excluded because they would change the meaning of the pattern.
bool is_extension_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+' ||
         c == '.';
}

// A missing or null key leaves `out` as it was, so the title keeps its default "Open". The limit
// counts bytes, not characters: 256 pass, 257 fail.
Status decode_text(const OrderedJson& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok{};
  if (!it->is_string()) return argument_error(key, "expected a string");
  out = it->get<std::string>();
  if (out.size() > kMaxTextLength) return argument_error(key, "longer than 256 bytes");
  return Ok{};
}

// Only JSON booleans count: 0, 1 or "true" is an error, while a missing or null key keeps the
// default.
Status decode_flag(const OrderedJson& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok{};
  if (!it->is_boolean()) return argument_error(key, "expected a boolean");
  out = it->get<bool>();
  return Ok{};
}

// The name may be missing and then stays empty, but "extensions" must be an array, though it may
// have no entries.
Status decode_filter(const OrderedJson& entry, FileFilter& filter) {
  if (!entry.is_object())
    return argument_error("filters", "expected objects with name and extensions");
  if (Status decoded = decode_text(entry, "name", filter.name); !decoded) return decoded;
  auto extensions = entry.find("extensions");
  if (extensions == entry.end() || !extensions->is_array()) {
    return argument_error("filters", "expected an array of extensions");
  }
  if (extensions->size() > kMaxExtensions) return argument_error("filters", "too many extensions");
  for (const auto& value : *extensions) {
    if (!value.is_string()) return argument_error("filters", "expected an array of extensions");
    std::string extension = value.get<std::string>();
    // One leading dot is dropped, so ".pdf" and "pdf" are the same; a lone "." becomes empty and
    // is rejected below.
    if (extension.starts_with('.')) extension.erase(0, 1);
    bool valid = !extension.empty() && extension.size() <= kMaxTextLength;
    for (char c : extension) valid = valid && is_extension_char(c);
    // '*' is not an extension character, so the bare wildcard needs this exception; "p*" still
    // fails.
    if (!valid && extension != "*")
      return argument_error("filters", "bad extension `" + extension + "`");
    filter.extensions.push_back(std::move(extension));
  }
  return Ok{};
}

}  // namespace

// On failure `options` may already hold the keys decoded before the bad one, so callers should use
// it only on success.
Status decode_open_dialog_options(const OrderedJson& args, OpenDialogOptions& options) {
  const OrderedJson* object = &args;
  if (args.is_object()) {
    // A null "options" is skipped, and the keys are then looked up in `args` itself.
    if (auto nested = args.find("options"); nested != args.end() && !nested->is_null())
      object = &*nested;
  }
  if (object->is_null()) return Ok{};
  if (!object->is_object()) return argument_error("options", "expected an object");
  if (Status decoded = decode_text(*object, "title", options.title); !decoded) return decoded;
  if (Status decoded = decode_flag(*object, "multiple", options.multiple); !decoded) return decoded;
  if (Status decoded = decode_flag(*object, "directory", options.directory); !decoded)
    return decoded;
  auto filters = object->find("filters");
  if (filters == object->end() || filters->is_null()) return Ok{};
  if (!filters->is_array()) return argument_error("filters", "expected an array");
  if (filters->size() > kMaxFilters) return argument_error("filters", "too many filters");
  for (const auto& entry : *filters) {
    FileFilter filter;
    if (Status decoded = decode_filter(entry, filter); !decoded) return decoded;
    options.filters.push_back(std::move(filter));
  }
  return Ok{};
}

std::string extension_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    if (is_ascii_letter(c)) {
      // Setting bit 0x20 makes an ASCII letter lower case: 'P' (0x50) becomes 'p' (0x70), and
      // taking away 32 gives 'P' again. So "Mp3" yields "*.[mM][pP]3".
      const char lower = static_cast<char>(c | 0x20);
      pattern += '[';
      pattern += lower;
      pattern += static_cast<char>(lower - ('a' - 'A'));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

OrderedJson open_dialog_answer(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  // The shape follows the request, not the number of paths: with `multiple` set, a single file
  // still comes back as a list of one.
  if (!multiple) return paths.front();
  OrderedJson list = OrderedJson::array();
  for (const auto& path : paths) list.push_back(path);
  return list;
}

}  // namespace qnl::shell
