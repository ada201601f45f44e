/*
 * Turns a CommandError into text: kind_name gives the bare name of its kind, describe a text for
 * people. The error's own message appears only for the read, http and internal kinds; the other
 * two have fixed texts.
 */
#include "result.h"

namespace qnl {

std::string_view kind_name(CommandError::Kind kind) {
  switch (kind) {
    case CommandError::Kind::not_found: return "not_found";
    case CommandError::Kind::permission_denied: return "permission_denied";
    case CommandError::Kind::read_error: return "read_error";
    case CommandError::Kind::http_error: return "http_error";
    case CommandError::Kind::internal: return "internal";
  }
  // A value that matches no case is reported as internal, here and in describe.
  return "internal";
}

std::string describe(const CommandError& error) {
  switch (error.kind) {
    case CommandError::Kind::not_found: return "source not found at the expected location";
    case CommandError::Kind::permission_denied:
      return "permission denied — grant Full Disk Access in System Settings → Privacy & Security → "
             "Full Disk Access";
    case CommandError::Kind::read_error: return "read error: " + error.message;
    case CommandError::Kind::http_error: return "http error: " + error.message;
    case CommandError::Kind::internal: return "internal: " + error.message;
  }
  return "internal: " + error.message;
}

}  // namespace qnl
