// The process-wide set-up that the MIME and HTML libraries need before first use.
#pragma once

namespace qnl {

// Initialises GMime and libxml2's parser once per process; safe to call from any thread, any
// number of times.
void init_mime_library();

}  // namespace qnl
