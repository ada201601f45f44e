// The text a reader sees in an HTML mail body, as plain lines.
#pragma once

#include <string>
#include <string_view>

namespace qnl {

// The text of the HTML document `html` (UTF-8): script, style and head dropped, entities
// decoded, white space collapsed outside <pre>, line breaks at <br> and block ends, a blank
// line between paragraphs, and the lines inside a <blockquote> prefixed "> " so that quote
// cleaning drops them. Malformed markup is read as browsers recover it; empty when nothing
// remains.
std::string html_to_text(std::string_view html);

}  // namespace qnl
