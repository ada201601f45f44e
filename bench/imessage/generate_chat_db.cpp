// Writes a Messages-like database for the ingest benchmark, or prints the message query.
//   imessage_bench_db PATH [MESSAGES]   a fresh database with MESSAGES rows (default 200000)
//   imessage_bench_db --query           the message query text, as the source runs it
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ingest/imessage/message_rows.h"
#include "support/messages_writer.h"

namespace {

// Accents, Cyrillic, CJK, emoji, quotes, a backslash, a newline and a tab are mixed in so that
// both multi-byte text and characters needing JSON escapes turn up in the messages.
const std::vector<std::string> kWords = {"the",         "a",
                                         "see",         "you",
                                         "tomorrow",    "at",
                                         "dinner",      "ok",
                                         "sounds",      "good",
                                         "haha",        "did",
                                         "we",          "meeting",
                                         "call",        "later",
                                         "love",        "it",
                                         "what",        "time",
                                         "is",          "train",
                                         "running",     "late",
                                         "café",        "naïve",
                                         "Zürich",      "погода",
                                         "東京",        "😀",
                                         "👍",           "\"quoted\"",
                                         "back\\slash", "line\nbreak",
                                         "tab\there",   "5pm",
                                         "2024",        "https://example.com/x?y=1",
                                         "photo",       "weekend",
                                         "plans",       "sure",
                                         "thanks!",     "no",
                                         "yes",         "maybe",
                                         "...",         "really?"};

// Each draw advances the one engine, so adding, dropping or moving a call changes the rows
// generated after it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // The distribution includes both ends, hence n - 1. n must be at least 1, as 0 would wrap round
  // to the full 32-bit range.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  // One message in twenty has 40 to 239 words and the others 1 to 18, which averages about 16
  // words.
  std::string sentence() {
    // Mostly short messages, now and then a long one.
    const uint32_t words = below(20) == 0 ? 40 + below(200) : 1 + below(18);
    std::string text;
    for (uint32_t i = 0; i < words; ++i) {
      if (i) text.push_back(' ');
      text += kWords[below(static_cast<uint32_t>(kWords.size()))];
    }
    return text;
  }

 private:
  std::mt19937 rng_;
};

// Ends the process on failure. SQLITE_DONE and SQLITE_ROW pass because sqlite3_step reports
// success with them. An exit after BEGIN leaves the inserted rows uncommitted.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::cerr << "imessage_bench_db: " << what << ": " << sqlite3_errmsg(db) << '\n';
    std::exit(1);
  }
}

// The caller owns the statement and must finalize it. The SQL text also serves as the label in the
// error message.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db, sql);
  return statement;
}

// A reset alone keeps the old bindings. Clearing them sets every parameter to NULL, and the
// message loop relies on that: a row that binds no text, archive or type must not inherit the
// previous row's.
void step_and_reset(sqlite3* db, sqlite3_stmt* statement) {
  check(sqlite3_step(statement), db, "insert");
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

int generate(const std::filesystem::path& path, int64_t messages) {
  std::filesystem::create_directories(path.parent_path());
  // Starting without the old file lets the page size take effect and row ids begin at 1. A missing
  // file is no error here.
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  // Pages as the real store has them; must come before the first table.
  check(sqlite3_exec(db, "PRAGMA page_size=4096", nullptr, nullptr, nullptr), db, "page size");
  if (const qnl::Status created = qnl::testing::create_messages_tables(db); !created) {
    std::cerr << "imessage_bench_db: " << created.error().message << '\n';
    return 1;
  }
  // One transaction covers all the inserts; without it each row would be a commit of its own, with
  // its own disk sync.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");

  Generator gen(20240601);
  constexpr int kHandles = 400;
  constexpr int kChats = 250;
  sqlite3_stmt* handle = prepare(db, "INSERT INTO handle (id, service) VALUES (?, 'iMessage')");
  for (int i = 1; i <= kHandles; ++i) {
    const std::string id = i % 3 == 0 ? "friend" + std::to_string(i) + "@example.com"
                                      : "+1555" + std::to_string(1000000 + i * 37);
    sqlite3_bind_text(handle, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    step_and_reset(db, handle);
  }
  sqlite3_finalize(handle);

  sqlite3_stmt* chat =
      prepare(db,
              "INSERT INTO chat (guid, style, chat_identifier, service_name, display_name) "
              "VALUES (?, ?, ?, 'iMessage', ?)");
  for (int i = 1; i <= kChats; ++i) {
    const bool group = i % 5 == 0;
    // Every fifth chat is a group, 50 in all. A direct chat uses the number formula of the
    // handles, so chat 1 carries the number of handle 1. The resulting guids look like
    // "iMessage;-;+15551000037" and "iMessage;+;chat100005".
    const std::string identifier =
        group ? "chat" + std::to_string(100000 + i) : "+1555" + std::to_string(1000000 + i * 37);
    const std::string guid = "iMessage;" + std::string(group ? "+;" : "-;") + identifier;
    sqlite3_bind_text(chat, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(chat, 2, group ? 43 : 45);
    sqlite3_bind_text(chat, 3, identifier.c_str(), -1, SQLITE_TRANSIENT);
    if (group) {
      const std::string name = "Group " + std::to_string(i) + " 🎉";
      sqlite3_bind_text(chat, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    } else {
      // A direct chat gets an empty name, not NULL. The literal outlives the statement, so SQLite
      // needn't copy it.
      sqlite3_bind_text(chat, 4, "", -1, SQLITE_STATIC);
    }
    step_and_reset(db, chat);
  }
  sqlite3_finalize(chat);

  // The row id is given explicitly so that the join rows can refer to it. The service is a literal
  // and takes no parameter, so date is number 6 and the type number 9.
  sqlite3_stmt* message =
      prepare(db,
              "INSERT INTO message (ROWID, guid, text, handle_id, attributedBody, service, date, "
              "date_read, is_from_me, associated_message_type) VALUES (?, ?, ?, ?, ?, 'iMessage', "
              "?, ?, ?, ?)");
  sqlite3_stmt* join = prepare(
      db, "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)");
  // Nanoseconds since the start of 2001, as Messages stores them.
  int64_t date = 600000000LL * 1'000'000'000;  // 2020
  for (int64_t id = 1; id <= messages; ++id) {
    // Dates strictly increase with the row id, by 1 to 901 seconds each time. The mean gap is
    // about 451 s, so 200000 messages span nearly three years.
    date += 1'000'000'000LL * (1 + gen.below(900)) + gen.below(1'000'000'000);
    // Out of 100, 45 rows have text only, 5 have text and archive, 48 have the archive only and 2
    // are tapbacks.
    const uint32_t kind = gen.below(100);
    const std::string text = gen.sentence();
    const std::string guid = "bench-" + std::to_string(id);
    sqlite3_bind_int64(message, 1, id);
    sqlite3_bind_text(message, 2, guid.c_str(), -1, SQLITE_TRANSIENT);
    // About half the rows keep their text only in the archive, as newer databases do.
    if (kind < 45) {
      sqlite3_bind_text(message, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    } else if (kind < 50) {
      sqlite3_bind_text(message, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      const std::string blob = qnl::testing::archived_text(text);
      sqlite3_bind_blob(message, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    } else if (kind < 98) {
      const std::string blob = qnl::testing::archived_text(text);
      sqlite3_bind_blob(message, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    } else {
      // A tapback: an archive with nothing worth keeping.
      const std::string blob = qnl::testing::archived_text("\xEF\xBF\xBC");
      // The archived text is U+FFFC alone, the object replacement character, and the text column
      // stays NULL. The sentence drawn above goes unused.
      sqlite3_bind_blob(message, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(message, 9, 2000);
    }
    const uint32_t chat_id = 1 + gen.below(kChats);
    const bool from_me = gen.below(2) == 0;
    // Handle 0 marks the user's own messages. Otherwise a chat draws on three neighbouring
    // handles: chat 1 on 8 to 10, chat 250 on 151 to 153.
    sqlite3_bind_int(message, 4,
                     from_me ? 0 : static_cast<int>(1 + (chat_id * 7 + gen.below(3)) % kHandles));
    sqlite3_bind_int64(message, 6, date);
    sqlite3_bind_int64(message, 7, date + 60'000'000'000LL);
    sqlite3_bind_int(message, 8, from_me ? 1 : 0);
    step_and_reset(db, message);
    // Most messages sit in one chat; a few in none or in two.
    const uint32_t chats = gen.below(100) == 0 ? 0 : gen.below(200) == 0 ? 2 : 1;
    for (uint32_t c = 0; c < chats; ++c) {
      // The first round gives chat_id itself, the second the chat 17 places on, wrapping past the
      // end: 240 leads to (240 + 17 - 1) % 250 + 1 = 7. The two always differ.
      sqlite3_bind_int(join, 1, static_cast<int>(1 + (chat_id + c * 17 - 1) % kChats));
      sqlite3_bind_int64(join, 2, id);
      sqlite3_bind_int64(join, 3, date);
      step_and_reset(db, join);
    }
  }
  sqlite3_finalize(message);
  sqlite3_finalize(join);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--query") {
    // No newline is added, so the output is the query text exactly.
    std::cout << qnl::kMessageQuery;
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: imessage_bench_db PATH [MESSAGES] | --query\n";
    return 2;
  }
  // A count that isn't a number parses as 0, which still writes the handles and chats but no
  // messages.
  const int64_t messages = argc == 3 ? std::atoll(argv[2]) : 200000;
  return generate(argv[1], messages);
}
