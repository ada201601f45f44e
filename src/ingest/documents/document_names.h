// The names an uploaded document carries: its file name, kind and the call's source id.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qnl {

// The path's last component when it is valid UTF-8, else "upload" (also for paths ending in
// "/", "." or "..", which have none).
std::string document_file_name(std::string_view path);

// The last component's extension, lower-cased; empty without one or when it is not UTF-8.
std::string document_extension(std::string_view path);

// "text" for md, mdx, markdown, txt and rtf; "document" for anything else.
std::string_view document_kind(std::string_view extension);

// "documents-" followed by `now` in UTC as %Y%m%d-%H%M%S.
std::string documents_source_id(std::chrono::system_clock::time_point now);

// `value` as a quoted multipart header parameter: '"', CR and LF become %22, %0D and %0A.
std::string quoted_form_parameter(std::string_view value);

}  // namespace qnl
