/*
 * Two switches over the error kind give its fixed wire word and the sentence shown to people.
 */
#include "core/error_text.h"

namespace qnl {

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::not_found: return "not_found";
    case Error::Kind::permission_denied: return "permission_denied";
    case Error::Kind::read_error: return "read_error";
    case Error::Kind::http_error: return "http_error";
    case Error::Kind::internal: return "internal";
  }
  // Reached only with a value that none of the cases name; without it the function would run off
  // its end.
  return "internal";
}

std::string describe(const Error& error) {
  switch (error.kind) {
    // The first two kinds answer fixed text and drop error.message; the others append it after a
    // prefix.
    case Error::Kind::not_found: return "source not found at the expected location";
    case Error::Kind::permission_denied:
      return "permission denied — grant Full Disk Access in System Settings → Privacy & Security → "
             "Full Disk Access";
    case Error::Kind::read_error: return "read error: " + error.message;
    case Error::Kind::http_error: return "http error: " + error.message;
    case Error::Kind::internal: return "internal: " + error.message;
  }
  return "internal: " + error.message;
}

}  // namespace qnl
