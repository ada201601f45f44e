// Plain-text files and the paragraph split shared by every document format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qnl::backend {

// The file's text as UTF-8 with LF line ends: UTF-8 (a byte-order mark is dropped) or UTF-16
// with a byte-order mark. read_error "not UTF-8 text" for anything else.
Result<std::string> decode_text_file(std::string_view bytes);

// Paragraphs of `text`: runs of lines separated by one or more blank lines, each trimmed of
// Unicode white space; empty paragraphs are dropped. CR LF and lone CR count as line ends.
std::vector<std::string> split_paragraphs(std::string_view text);

}  // namespace qnl::backend
