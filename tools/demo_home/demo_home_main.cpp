// qnl-demo-home DIR [--seed N] [--exchanges N]
// Writes a sample home folder into DIR: ~/Library/Messages/chat.db, sent Mail under
// ~/Library/Mail/V10, a Thunderbird profile under ~/.thunderbird with later sent mail, and note
// files under ~/Notes and ~/Documents, all the writing of one invented person. The same seed gives
// the same files. DIR must be new, empty, or a folder this program made before (it holds
// .qnl-demo-home).
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "demo_writing.h"
#include "support/messages_writer.h"

namespace {

namespace fs = std::filesystem;

// main writes this file before any other, so a run that stops halfway leaves a folder the next run
// still accepts. It holds the seed as text, but main tests just that the file exists.
constexpr std::string_view kMarker = ".qnl-demo-home";
// Seconds from the Unix epoch to 2001-01-01, where Messages dates start.
constexpr int64_t kAppleEpoch = 978'307'200;

// Deleter for the connection. sqlite3_close refuses with SQLITE_BUSY while a prepared statement is
// still open, so the statements must be destroyed before the connection is.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Creates missing parent folders and replaces what the file held before. A failed open sets the
// stream's fail state, which write and flush leave in place, so the one test at the end covers
// opening, writing and flushing.
bool write_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  // The error is not looked at here: if the folder could not be made, opening the file below fails
  // and the result is false.
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the return matters: buffered bytes would otherwise go out in the destructor,
  // where a full disk could no longer be reported.
  return static_cast<bool>(out.flush());
}

// The Messages database, with the tables every Messages fixture shares.
bool write_messages(const fs::path& file, const qnl::demo::DemoWriting& writing,
                    std::string& error) {
  fs::create_directories(file.parent_path());
  // The rows below get fixed ids counted from 1, which would collide with those of an earlier run,
  // so the database starts from no file. Removing a file that is not there is no error.
  fs::remove(file);
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) {
    error = "cannot create " + file.string();
    // SQLite usually hands back a connection even when opening fails, and it has to be closed by
    // hand here because `db` does not own it yet.
    sqlite3_close(raw);
    return false;
  }
  // Declared before the statements so that it is destroyed after them, since locals go in reverse
  // order. Keep any new statement below this line.
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (const qnl::Status created = qnl::testing::create_messages_tables(db.get()); !created) {
    error = created.error().message;
    return false;
  }
  // One transaction around all inserts, as SQLite would otherwise commit each row by itself, which
  // is very slow for thousands of messages. A return before COMMIT closes the connection and so
  // rolls everything back.
  if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db.get());
    return false;
  }
  // Compiles a statement once and hands over its ownership. The loop then reuses it for each row:
  // bind the values, step to run it, reset to make it ready again.
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr);
    return std::unique_ptr<sqlite3_stmt, Finalize>(statement);
  };
  // A person gets the same ROWID in `handle` and in `chat`, so one `id` serves both as
  // message.handle_id and as chat_message_join.chat_id.
  auto handle = prepare("INSERT OR IGNORE INTO handle (ROWID, id) VALUES (?, ?)");
  auto chat = prepare(
      "INSERT OR IGNORE INTO chat (ROWID, guid, chat_identifier, style) VALUES (?, ?, ?, 45)");
  auto message = prepare(
      "INSERT INTO message (ROWID, guid, text, handle_id, service, date, is_from_me) VALUES (?, ?, "
      "?, ?, 'iMessage', ?, ?)");
  auto join =
      prepare("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?, ?, ?)");
  std::map<std::string, int64_t> chats;
  int64_t rowid = 0;
  for (const auto& m : writing.messages) {
    // The new id is worked out before the insertion, so chats are numbered from 1 in order of
    // first appearance, and a known chat keeps its number. The chats "dad", "sam", "dad" give 1,
    // 2, 1, with `added` false the third time.
    auto [found, added] = chats.emplace(m.chat, static_cast<int64_t>(chats.size() + 1));
    const int64_t id = found->second;
    if (added) {
      sqlite3_bind_int64(handle.get(), 1, id);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the string may change or
      // go away before the statement runs. The -1 means the text runs to its terminating zero.
      sqlite3_bind_text(handle.get(), 2, m.handle.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(handle.get());
      // A statement that has been stepped takes no new values until it is reset.
      sqlite3_reset(handle.get());
      const std::string guid = "iMessage;-;" + m.handle;
      sqlite3_bind_int64(chat.get(), 1, id);
      sqlite3_bind_text(chat.get(), 2, guid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(chat.get(), 3, m.handle.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(chat.get());
      sqlite3_reset(chat.get());
    }
    ++rowid;
    // Messages dates count nanoseconds from 2001. One hour into 2024 is 1704070800 in Unix
    // seconds, less 978307200 is 725763600, so 725763600000000000 is stored.
    const int64_t date = (m.unix_seconds - kAppleEpoch) * 1'000'000'000;
    const std::string guid = "demo-" + std::to_string(rowid);
    sqlite3_bind_int64(message.get(), 1, rowid);
    sqlite3_bind_text(message.get(), 2, guid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(message.get(), 3, m.text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(message.get(), 4, id);
    sqlite3_bind_int64(message.get(), 5, date);
    sqlite3_bind_int(message.get(), 6, m.from_me ? 1 : 0);
    // An INSERT returns no rows, so success is SQLITE_DONE, not SQLITE_ROW or SQLITE_OK.
    if (sqlite3_step(message.get()) != SQLITE_DONE) {
      error = sqlite3_errmsg(db.get());
      return false;
    }
    sqlite3_reset(message.get());
    // Ties the message to its chat. The date is the same value as in the message row, so the two
    // tables agree on the order.
    sqlite3_bind_int64(join.get(), 1, id);
    sqlite3_bind_int64(join.get(), 2, rowid);
    sqlite3_bind_int64(join.get(), 3, date);
    sqlite3_step(join.get());
    sqlite3_reset(join.get());
  }
  if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db.get());
    return false;
  }
  return true;
}

// Uses UTC, which is what makes the fixed "+0000" right. 1704067200 gives "Mon, 01 Jan 2024
// 00:00:00 +0000". The day and month names are English as long as the program stays in the "C"
// locale it starts in.
std::string rfc2822(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return text;
}

// "Tue Jan 16 14:05:00 2024", the date of an mbox separator line.
std::string asctime_utc(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  // %e pads the day with a space where rfc2822 pads with a zero, so the first of January reads
  // "Jan  1" here, with two spaces.
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
  return text;
}

// The message of a demo mail, with CRLF line ends as Mail keeps them or LF as Thunderbird does.
std::string mail_message(const qnl::demo::DemoMail& mail, std::string_view eol,
                         std::string_view extra_headers = "") {
  // Builds the part before the @ from the name: letters become lower case, a space becomes a dot,
  // and anything else is dropped. A leading or doubled space adds no extra dot. "Lena Voss" gives
  // "lena.voss".
  std::string address;
  for (const char c : mail.to) {
    if (c >= 'A' && c <= 'Z')
      address += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z'))
      address += c;
    else if (c == ' ' && !address.empty() && address.back() != '.')
      address += '.';
  }
  // DemoMail bodies use a bare "\n", which is swapped for the wanted line end, so the headers and
  // the body end their lines alike.
  std::string body;
  for (const char c : mail.body) {
    if (c == '\n')
      body += eol;
    else
      body += c;
  }
  const std::string e(eol);
  // `extra_headers` goes in as it stands, so each of its lines must bring its own line end, or
  // MIME-Version would stick to the last one. The doubled line end after the last header is the
  // blank line that starts the body.
  return "From: Maren Holt <maren@example.org>" + e + "To: " + mail.to + " <" + address +
         "@example.org>" + e + "Subject: " + mail.subject + e +
         "Date: " + rfc2822(mail.unix_seconds) + e + std::string(extra_headers) +
         "MIME-Version: 1.0" + e + "Content-Type: text/plain; charset=utf-8" + e +
         "Content-Transfer-Encoding: 8bit" + e + e + body + e;
}

// An .emlx file: the message's length in bytes on the first line, the message, a property list.
std::string emlx(const qnl::demo::DemoMail& mail) {
  // The length is taken after the line ends have become CRLF, so each counts as two bytes. The
  // property list follows the message with nothing between, which leaves the length as the way to
  // find where the message stops.
  const std::string message = mail_message(mail, "\r\n");
  return std::to_string(message.size()) + "\n" + message +
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
         "version=\"1.0\"><dict></dict></plist>\n";
}

// A Thunderbird profile as the client lays it out: profiles.ini, prefs.js naming the identity
// and its sent folder, and the Local Folders mbox files (Sent with the mails, an Inbox beside).
bool write_thunderbird_profile(const fs::path& home,
                               const std::vector<qnl::demo::DemoMail>& mails) {
  const fs::path root = home / ".thunderbird";
  // The same folder name is written into installs.ini and profiles.ini below, so a change here has
  // to be made there too.
  const fs::path profile = root / "m4r3nh0l.default-release";
  std::string sent;
  for (size_t i = 0; i < mails.size(); ++i) {
    const std::string id = "<demo-" + std::to_string(i + 1) + "@example.org>";
    // Each line ends in "\n", as mail_message needs for extra headers, and matches the LF passed
    // to it below.
    std::string headers = "Message-ID: " + id + "\nX-Mozilla-Status: 0001\n";
    // Every third mail follows up the one before it.
    if (i % 3 == 2) {
      // A mail's own number is i + 1, so plain `i` is the number of the one before: at i = 2,
      // demo-3 refers to demo-2. The first such mail is the third, so there is one to refer to.
      const std::string before = "<demo-" + std::to_string(i) + "@example.org>";
      headers += "In-Reply-To: " + before + "\nReferences: " + before + "\n";
    }
    const std::string message = mail_message(mails[i], "\n", headers);
    sent += "From - " + asctime_utc(mails[i].unix_seconds) + "\n";
    // Body lines that begin like a separator are quoted, as the client does.
    size_t pos = 0;
    // Copies the message line by line. Headers pass through as well, but "From: Maren" is left
    // alone because its fifth character is a colon, not a space.
    while (pos < message.size()) {
      // One past the line's "\n", or the end of the message when no newline is left: npos is then
      // cut to size - 1. With "ab\nFrom x\n", ten bytes long, the lines are 0 to 3 and 3 to 10,
      // and the second gets a ">".
      const size_t end = std::min(message.find('\n', pos), message.size() - 1) + 1;
      if (message.compare(pos, 5, "From ") == 0) sent += '>';
      sent.append(message, pos, end - pos);
      pos = end;
    }
    // The message already ends in a newline, so this leaves a blank line before the next
    // separator.
    sent += "\n";
  }
  // The chain stops at the first file that cannot be written; those before it stay on disk.
  return write_file(root / "installs.ini",
                    "[4F96D1932A9F858E]\nDefault=m4r3nh0l.default-release\n") &&
         write_file(root / "profiles.ini",
                    "[Install4F96D1932A9F858E]\nDefault=m4r3nh0l.default-release\nLocked=1\n\n"
                    "[Profile0]\nName=default-release\nIsRelative=1\n"
                    "Path=m4r3nh0l.default-release\nDefault=1\n\n"
                    "[General]\nStartWithLastProfile=1\nVersion=2\n") &&
         write_file(profile / "prefs.js",
                    "// Mozilla User Preferences\n\n"
                    "user_pref(\"mail.identity.id1.fcc_folder\", "
                    "\"mailbox://nobody@Local%20Folders/Sent\");\n"
                    "user_pref(\"mail.identity.id1.fullName\", \"Maren Holt\");\n"
                    "user_pref(\"mail.identity.id1.useremail\", \"maren@example.org\");\n"
                    "user_pref(\"mail.server.server1.directory-rel\", "
                    "\"[ProfD]Mail/Local Folders\");\n"
                    "user_pref(\"mail.server.server1.hostname\", \"Local Folders\");\n"
                    "user_pref(\"mail.server.server1.type\", \"none\");\n"
                    "user_pref(\"mail.server.server1.userName\", \"nobody\");\n") &&
         write_file(profile / "Mail/Local Folders/Sent", sent) &&
         write_file(profile / "Mail/Local Folders/Sent.msf",
                    "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n") &&
         // Received mail beside the sent: never read.
         write_file(profile / "Mail/Local Folders/Inbox",
                    "From - Mon Jan  1 09:00:00 2024\nFrom: Lena Voss <lena.voss@example.org>\n"
                    "To: Maren Holt <maren@example.org>\nSubject: Site visit\n"
                    "Date: Mon, 01 Jan 2024 09:00:00 +0000\n\nSee you on Friday.\n\n");
}

// WhatsApp's "Export chat" text as its Android form writes it: "31/12/2022, 22:15 - Name: text"
// lines in local wall-clock time (written here in UTC), the encryption notice first.
std::string whatsapp_export(const std::vector<qnl::demo::DemoMessage>& messages) {
  std::string text;
  // Day first and no seconds, so messages within the same minute share a stamp. 1704067200 gives
  // "01/01/2024, 00:00".
  const auto stamp = [](int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%d/%m/%Y, %H:%M", &tm);
    return std::string(buffer);
  };
  // The notice borrows the time of the first message, so it needs one; without messages the export
  // is an empty text.
  if (!messages.empty()) {
    text += stamp(messages.front().unix_seconds) +
            " - Messages and calls are end-to-end encrypted. No one outside of this chat, not "
            "even WhatsApp, can read or listen to them. Tap to learn more.\n";
  }
  for (const auto& message : messages) {
    text += stamp(message.unix_seconds) + " - " +
            (message.from_me ? qnl::demo::kDemoPersonName : qnl::demo::kDemoWhatsAppFriend) + ": " +
            message.text + "\n";
  }
  return text;
}

// Accepts a number only if it fills the whole argument. "12x" stops at the x and is refused, as
// are an empty text, "-1" and a value too large for 64 bits.
bool parse_number(const char* text, uint64_t& out) {
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Exit code 2 stands for wrong arguments, while main returns 1 when the folder is refused or
// something cannot be written.
int usage() {
  std::fprintf(stderr, "usage: qnl-demo-home DIR [--seed N] [--exchanges N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The folder has to come first: a leading dash means an option was given in its place.
  if (argc < 2 || argv[1][0] == '-') return usage();
  const fs::path home = argv[1];
  uint64_t seed = 1;
  uint64_t exchanges = 900;
  // Options come in pairs of name and value, so a name at the very end has no value and gets the
  // usage text. If an option is repeated, the last value counts.
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    // An unknown option leaves this null, which the test below catches before the pointer is used.
    uint64_t* target = std::strcmp(argv[i], "--seed") == 0        ? &seed
                       : std::strcmp(argv[i], "--exchanges") == 0 ? &exchanges
                                                                  : nullptr;
    if (!target || !parse_number(argv[i + 1], *target)) return usage();
  }
  // Each exchange becomes two or three messages, so the upper limit allows up to 600000 rows.
  if (exchanges < 1 || exchanges > 200000) {
    std::fprintf(stderr, "qnl-demo-home: --exchanges must be 1 to 200000\n");
    return 2;
  }
  std::error_code error;
  // Runs before anything is written, so a refused folder stays as it was. If is_empty fails it
  // returns false, and the folder counts as not empty, leaving the marker to decide.
  if (fs::exists(home) && !fs::is_empty(home, error) && !fs::exists(home / kMarker)) {
    std::fprintf(stderr,
                 "qnl-demo-home: %s is not empty and not a demo home; refusing to write there\n",
                 home.c_str());
    return 1;
  }
  // An existing folder is no error here, and success clears whatever is_empty left in `error`.
  fs::create_directories(home, error);
  if (error) {
    std::fprintf(stderr, "qnl-demo-home: cannot create %s: %s\n", home.c_str(),
                 error.message().c_str());
    return 1;
  }
  // All text is made in memory first, and the steps below just lay it out as files.
  const auto writing = qnl::demo::make_demo_writing(seed, exchanges);
  std::string failure;
  if (!write_file(home / kMarker, "seed " + std::to_string(seed) + "\n") ||
      !write_messages(home / "Library/Messages/chat.db", writing, failure)) {
    std::fprintf(stderr, "qnl-demo-home: Messages: %s\n", failure.c_str());
    return 1;
  }
  for (const auto& note : writing.notes) {
    // The note's path is relative and names its folder, such as "Notes/note-1.md"; write_file
    // creates that folder when needed.
    if (!write_file(home / note.path, note.text)) {
      std::fprintf(stderr, "qnl-demo-home: cannot write %s\n", note.path.c_str());
      return 1;
    }
  }
  const fs::path sent = home / "Library/Mail/V10/maren@example.org/Sent Messages.mbox/Messages";
  for (size_t i = 0; i < writing.mails.size(); ++i) {
    if (!write_file(sent / (std::to_string(i + 1) + ".emlx"), emlx(writing.mails[i]))) {
      std::fprintf(stderr, "qnl-demo-home: cannot write sent mail\n");
      return 1;
    }
  }
  if (!write_thunderbird_profile(home, writing.client_mails)) {
    std::fprintf(stderr, "qnl-demo-home: cannot write the Thunderbird profile\n");
    return 1;
  }
  // The friend's name in the file name comes from the same constant as the name on the lines
  // inside, so the two match.
  const fs::path chat_export =
      home / "Downloads" /
      (std::string("WhatsApp Chat with ") + qnl::demo::kDemoWhatsAppFriend + ".txt");
  if (!write_file(chat_export, whatsapp_export(writing.whatsapp))) {
    std::fprintf(stderr, "qnl-demo-home: cannot write the WhatsApp export\n");
    return 1;
  }
  size_t mine = 0;
  for (const auto& m : writing.messages) mine += m.from_me ? 1 : 0;
  std::printf(
      "qnl-demo-home: %s: %zu messages (%zu sent by Maren), %zu notes, %zu sent mails in Mail "
      "and %zu in Thunderbird, a WhatsApp export of %zu messages in Downloads (seed %llu)\n",
      home.c_str(), writing.messages.size(), mine, writing.notes.size(), writing.mails.size(),
      writing.client_mails.size(), writing.whatsapp.size(), static_cast<unsigned long long>(seed));
  return 0;
}
