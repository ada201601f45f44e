#include "ingest/mail/mime_library.h"

#include <gmime/gmime.h>
#include <libxml/parser.h>

#include <mutex>

namespace qnl {

void init_mime_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    xmlInitParser();
  });
}

}  // namespace qnl
