/*
 * Builds the pieces of a Messages-like database for tests: the tables, and a text wrapped between
 * a fixed head and tail with its length in front.
 */
#include "support/messages_writer.h"

#include "support/messages_schema.h"

namespace qnl::testing {

Status create_messages_tables(sqlite3* db) {
  char* message = nullptr;
  if (sqlite3_exec(db, kMessagesSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before sqlite3_free releases SQLite's buffer; freeing null is harmless.
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return Error::internal("Messages tables: " + text);
  }
  return Ok{};
}

std::string archived_text(std::string_view text) {
  static constexpr char kHead[] =
      "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00\x84\x84"
      "\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+";
  static constexpr char kTail[] =
      "\x86\x84\x02iI\x01\x05\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x92\x84\x96"
      "\x96\x1d__kIMMessagePartAttributeName\x86\x92\x84\x84\x84\x08NSNumber\x00\x84\x84"
      "\x07NSValue\x00\x94\x84\x01*\x84\x99\x99\x00\x86\x86\x86";
  // The explicit size keeps the zero bytes inside the literal and leaves out its terminator.
  std::string blob(kHead, sizeof kHead - 1);
  const size_t n = text.size();
  // Longer sizes follow a marker byte, low byte first: 5 gives 05, and 300 (0x012C) gives 81 2C
  // 01.
  if (n < 0x80) {
    blob.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    blob.push_back('\x81');
    blob.push_back(static_cast<char>(n & 0xFF));
    blob.push_back(static_cast<char>(n >> 8));
  } else {
    blob.push_back('\x82');
    for (int shift = 0; shift < 32; shift += 8) {
      blob.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
  }
  blob += text;
  blob.append(kTail, sizeof kTail - 1);
  return blob;
}

}  // namespace qnl::testing
