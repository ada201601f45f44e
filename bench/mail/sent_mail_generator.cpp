/*
 * Generates sent mail from a seed in two layouts: a tree of .emlx files with one message each, and
 * a Thunderbird profile of mbox files. Both generators draw on a Writer, which makes up headers,
 * text, quoted history and signatures from small tables; they then add the framing of their format
 * and total what they write. The random engine is the state that ties it together: adding,
 * dropping or reordering a draw changes what follows it for the same seed.
 */
#include "sent_mail_generator.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qnl::bench {

namespace {

namespace fs = std::filesystem;

// The accented words and the emoji take several bytes each, which puts multi-byte UTF-8 into the
// text. The array size must match the list: with fewer words, the remaining entries would be empty
// views that prose() could draw.
constexpr std::array<std::string_view, 64> kWords = {
    "the",     "meeting", "tomorrow", "project",  "thanks",   "for",     "sending", "draft",
    "I",       "think",   "we",       "should",   "move",     "forward", "with",    "plan",
    "budget",  "review",  "before",   "Friday",   "can",      "you",     "please",  "check",
    "numbers", "again",   "attached", "report",   "looks",    "good",    "to",      "me",
    "let's",   "talk",    "about",    "schedule", "next",     "week",    "a",       "quick",
    "call",    "works",   "fine",     "café",     "naïve",    "résumé",  "and",     "also",
    "it",      "was",     "great",    "seeing",   "everyone", "at",      "dinner",  "hope",
    "kids",    "are",     "well",     "weekend",  "trip",     "photos",  "🙂",    "soon"};

constexpr std::array<std::string_view, 8> kNames = {
    "Bob Stone <bob@example.org>",           "Carla Díaz <carla@example.net>",
    "Dev Team <dev-team@lists.example.com>", "Erik Ångström <erik@example.se>",
    "Fatima Noor <fatima@example.com>",      "Greg <greg.h@example.org>",
    "Hana Sato <hana@example.jp>",           "Ivo Petrov <ivo@example.bg>"};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The last zone has a comment in brackets after the offset, so date parsing meets that form too.
constexpr std::array<std::string_view, 6> kZones = {"-0700", "+0100", "+0000",
                                                    "-0500", "+0530", "-0800 (PST)"};

class Writer {
 public:
  explicit Writer(uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1, so below(3) != 0 holds two times in three. n must be at least 1,
  // since 0 - 1 wraps round to the largest uint32_t.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  std::string hex(size_t digits) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < digits; ++i) out.push_back(kHex[below(16)]);
    return out;
  }

  std::string uuid() { return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12); }

  // Paragraphs of about `words` words, wrapped near 72 columns.
  std::string prose(uint32_t words, std::string_view prefix = "") {
    std::string out;
    std::string line(prefix);
    for (uint32_t i = 0; i < words; ++i) {
      std::string_view word = kWords[below(kWords.size())];
      // Sizes are in bytes, not columns, and the joining space is not counted: a 64-byte line
      // still takes an 8-byte word and ends at 73.
      if (line.size() + word.size() > 72) {
        out += line + "\n";
        line = std::string(prefix);
        // About one wrap in six adds an empty line as a paragraph break. It carries the prefix, so
        // a quoted block stays quoted throughout.
        if (below(6) == 0) out += std::string(prefix) + "\n";
      }
      // The first word of a line needs no space, as a quote prefix brings its own.
      if (line.size() > prefix.size()) line += " ";
      line += word;
    }
    out += line + "\n";
    return out;
  }

  // Days stop at 28 so that they exist in every month; years run from 2012 to 2024. The weekday is
  // drawn separately and need not match the date.
  std::string date() {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %u %s %u %02u:%02u:%02u ",
                  std::string(kDays[below(7)]).c_str(), 1 + below(28),
                  std::string(kMonths[below(12)]).c_str(), 2012 + below(13), below(24), below(60),
                  below(60));
    return buffer + std::string(kZones[below(kZones.size())]);
  }

  // Header lines end in CRLF but the lines from prose() end in LF, so a message mixes both. About
  // two in three are replies and two in five are multipart, chosen independently.
  std::string message() {
    const bool reply = below(3) != 0;
    const bool multipart = below(5) < 2;
    const std::string to(kNames[below(kNames.size())]);
    std::string subject = below(4) == 0
                              ? "Quick question about the budget review"
                              : "Notes from " + std::string(kMonths[below(12)]) + " meeting";
    if (below(10) == 0) subject = "=?UTF-8?Q?Caf=C3=A9_plans_for_Friday?=";
    if (reply) subject = "Re: " + subject;
    // Drawn for plain messages as well, so its 24 draws are spent whichever form is chosen.
    const std::string boundary = "=_qnl_" + hex(24);

    std::string h;
    if (multipart) {
      h += "Content-Type: multipart/alternative;\r\n\tboundary=\"" + boundary + "\"\r\n";
    } else {
      h += "Content-Type: text/plain;\r\n\tcharset=utf-8\r\n";
    }
    h += "Mime-Version: 1.0\r\n";
    h += "Subject: " + subject + "\r\n";
    h += "From: Ann Example <ann@example.com>\r\n";
    // Ids here and in References are drawn afresh, not taken from messages generated earlier.
    if (reply) h += "In-Reply-To: <" + uuid() + "@example.org>\r\n";
    h += "Date: " + date() + "\r\n";
    if (below(4) == 0) h += "Cc: " + std::string(kNames[below(kNames.size())]) + "\r\n";
    h += "Content-Transfer-Encoding: " + std::string(multipart ? "7bit" : "quoted-printable") +
         "\r\n";
    h += "Message-Id: <" + uuid() + "@example.com>\r\n";
    if (reply) {
      h += "References: <" + uuid() + "@example.org>";
      // Adds up to three ids, each on a folded line that starts with a space, so the full list of
      // one to four appears only once the lines are joined.
      for (uint32_t i = below(4); i > 0; --i) h += "\r\n <" + uuid() + "@example.org>";
      h += "\r\n";
    }
    h += "To: " + to + "\r\n";
    h += "X-Universally-Unique-Identifier: " + uuid() + "\r\n";

    // One message in eight uses the wider range, 20 to 619 words; the others get 20 to 199.
    std::string text = prose(20 + below(below(8) == 0 ? 600 : 180));
    if (reply) {
      text += "\nOn " + date() + ", " + to + " wrote:\n\n";
      // Runs from the deepest quote outwards: a start at 3 gives blocks marked >>>, >> and >, each
      // closed by a line with the bare marker.
      for (uint32_t level = 1 + below(3); level > 0; --level) {
        text += prose(40 + below(250), std::string(level, '>') + " ");
        text += std::string(level, '>') + "\n";
      }
    } else if (below(2) == 0) {
      text += "\n-- \nAnn Example\nDirector of Things, Example Co.\n+1 555 0100\n";
    }

    std::string body;
    if (multipart) {
      body += "\r\n--" + boundary +
              "\r\nContent-Transfer-Encoding: 7bit\r\n"
              "Content-Type: text/plain;\r\n\tcharset=utf-8\r\n\r\n" +
              text;
      body += "\r\n--" + boundary +
              "\r\nContent-Transfer-Encoding: 7bit\r\n"
              "Content-Type: text/html;\r\n\tcharset=utf-8\r\n\r\n<html><head></head><body>";
      std::string html;
      // Both alternatives carry the same text, so a multipart body is more than twice as long as
      // its text.
      for (char c : text) html += c == '\n' ? std::string("<br>") : std::string(1, c);
      body += "<div>" + html + "</div></body></html>\r\n--" + boundary + "--\r\n";
    } else {
      body = text;
    }
    // This empty line ends the headers, and generate_thunderbird_profile() finds the body by the
    // first CRLF CRLF.
    return h + "\r\n" + body;
  }

  std::string trailer() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"plist.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>date-last-viewed</key>\n\t<integer>" +
           std::to_string(1600000000 + below(200000000)) +
           "</integer>\n\t<key>date-received</key>\n\t<integer>" +
           std::to_string(1600000000 + below(200000000)) +
           "</integer>\n\t<key>flags</key>\n\t<integer>8590195713</integer>\n"
           "\t<key>remote-id</key>\n\t<string>" +
           std::to_string(below(90000)) + "</string>\n</dict>\n</plist>\n";
  }

 private:
  std::mt19937 rng_;
};

}  // namespace

GeneratedStore generate_sent_mail_store(const fs::path& home, uint64_t count, uint32_t seed) {
  Writer writer(seed);
  GeneratedStore store;
  store.root = home / "Library" / "Mail" / "V10";
  // The third path nests one mailbox inside another, so sent mail also lies below the top level.
  const std::vector<fs::path> mailboxes = {
      store.root / writer.uuid() / "Sent Messages.mbox" / writer.uuid() / "Data",
      store.root / writer.uuid() / "Sent Messages.mbox" / writer.uuid() / "Data",
      store.root / writer.uuid() / "Archive.mbox" / "Sent Mail.mbox" / writer.uuid() / "Data"};
  std::set<fs::path> made;
  for (uint64_t n = 0; n < count; ++n) {
    // Message 12345 goes to mailbox 0, folder 2/1/Messages, as 112345.emlx. Each run of 1000 is
    // split over three mailboxes, about 333 files to a folder until the digits repeat at 100000.
    const fs::path dir = mailboxes[n % mailboxes.size()] / std::to_string(n / 1000 % 10) /
                         std::to_string(n / 10000 % 10) / "Messages";
    if (made.insert(dir).second) fs::create_directories(dir);
    const std::string message = writer.message();
    // The leading number counts the message alone, which tells a reader where the property list
    // begins.
    const std::string file = std::to_string(message.size()) + "\n" + message + writer.trailer();
    std::ofstream out(dir / (std::to_string(100000 + n) + ".emlx"), std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    store.files += 1;
    store.bytes += file.size();
  }
  return store;
}

namespace {

// `message` (CRLF or LF lines) in mbox form: body lines beginning "From " quoted, LF kept as
// the client writes it, an empty line after it.
std::string mbox_entry(const std::string& message) {
  // The separator goes in before the loop, so it is the one "From " line left unquoted.
  std::string out =
      "From - Tue Jan 16 14:05:00 2024\r\nX-Mozilla-Status: 0001\r\n"
      "X-Mozilla-Status2: 00000000\r\n";
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.find('\n', pos);
    end = end == std::string::npos ? message.size() : end + 1;
    const std::string_view line = std::string_view(message).substr(pos, end - pos);
    // The space matters: the "From:" header does not match, while "From the notes" becomes ">From
    // the notes".
    if (line.starts_with("From ")) out.push_back('>');
    out.append(line);
    pos = end;
  }
  // Without this, the CRLF added on return would only finish the last line, leaving no empty line
  // before the next separator.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out + "\r\n";
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

GeneratedProfile generate_thunderbird_profile(const fs::path& home, uint64_t count,
                                              uint64_t attachment_bytes, uint32_t seed) {
  Writer writer(seed);
  GeneratedProfile made;
  const fs::path root = home / ".thunderbird";
  made.profile = root / "q8w2e4r6.default-release";
  // Path must name the same folder as made.profile.
  write_text(root / "profiles.ini",
             "[Profile0]\nName=default-release\nIsRelative=1\nPath=q8w2e4r6.default-release\n"
             "Default=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n");
  // The server's directory-rel and the ImapMail paths below must agree, as must the address here
  // and the From header in message().
  write_text(made.profile / "prefs.js",
             "user_pref(\"mail.identity.id1.useremail\", \"ann@example.com\");\n"
             "user_pref(\"mail.identity.id1.fcc_folder\", "
             "\"imap://ann%40example.com@imap.example.com/Sent\");\n"
             "user_pref(\"mail.server.server1.directory-rel\", "
             "\"[ProfD]ImapMail/imap.example.com\");\n"
             "user_pref(\"mail.server.server1.hostname\", \"imap.example.com\");\n"
             "user_pref(\"mail.server.server1.type\", \"imap\");\n"
             "user_pref(\"mail.server.server1.userName\", \"ann@example.com\");\n");
  made.mailboxes = {made.profile / "Mail" / "Local Folders" / "Sent",
                    made.profile / "ImapMail" / "imap.example.com" / "Sent",
                    made.profile / "ImapMail" / "imap.example.com" / "[Gmail].sbd" / "Sent Mail"};
  // Kept in the order of made.mailboxes and open for the whole run; they are flushed and closed on
  // return, before the caller can read the files.
  std::vector<std::ofstream> outs;
  for (const fs::path& path : made.mailboxes) {
    fs::create_directories(path.parent_path());
    outs.emplace_back(path, std::ios::binary);
    write_text(path.string() + ".msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
  }
  for (uint64_t n = 0; n < count; ++n) {
    std::string message = writer.message();
    // Messages 7, 57, 107 and so on get this line at the very start of the body, which gives
    // mbox_entry() something to quote.
    if (n % 50 == 7) {
      // Writers quote a body line that begins like a separator.
      const size_t body = message.find("\r\n\r\n");
      if (body != std::string::npos) message.insert(body + 4, "From the notes of Monday:\n");
    }
    // With 20000 messages this is number 10000, which lands in the second mailbox. A count of 1
    // puts it on the only message.
    if (n == count / 2 && attachment_bytes > 0) {
      message +=
          "\r\n--attachment\r\nContent-Type: application/pdf\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n";
      std::string line;
      // Counts base64 characters, not decoded bytes; line ends come on top. Each character is a
      // draw, so a different size changes the messages after this one but not those before.
      for (uint64_t i = 0; i < attachment_bytes; ++i) {
        line.push_back(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[writer.below(64)]);
        if (line.size() == 76) {
          message += line + "\r\n";
          line.clear();
        }
      }
      message += line + "\r\n";
    }
    const std::string entry = mbox_entry(message);
    outs[n % outs.size()].write(entry.data(), static_cast<std::streamsize>(entry.size()));
    made.messages += 1;
    // Sizes are taken after framing, so separators, status headers and added quote marks are
    // included, and the total equals the bytes written to the mbox files.
    made.bytes += entry.size();
    made.largest_message = std::max<uint64_t>(made.largest_message, entry.size());
  }
  return made;
}

}  // namespace qnl::bench
