// HTTP status lines, for the host's error texts and the backend's own early answers.
#pragma once

#include <string>

namespace qnl {

// "200 OK", "422 Unprocessable Entity", "599 <unknown status code>".
std::string status_line_text(long status);

}  // namespace qnl
