#include "ingest/chats/chat_items.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <set>

#include "common/civil_time.h"
#include "common/unicode_text.h"
#include "ingest/chats/chat_marks.h"
#include "ingest/chats/telegram_export.h"
#include "ingest/chats/whatsapp_export.h"

namespace qnl {
namespace {

// The first 8 bytes of SHA-256 of `text` as 16 hex digits.
std::string short_hash(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    length = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string local_text(const LocalDateTime& t) {
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%04lld-%02u-%02uT%02u:%02u:%02u",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  return text.data();
}

// "2023-01-05T10:15:00" as a wall-clock time; nullopt for any other text.
std::optional<LocalDateTime> parse_local_iso(std::string_view text) {
  LocalDateTime t;
  long long year = 0;
  char tail = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4lld-%2u-%2uT%2u:%2u:%2u%c", &year, &t.month, &t.day, &t.hour,
                  &t.minute, &t.second, &tail) != 6) {
    return std::nullopt;
  }
  t.year = year;
  return t;
}

bool strip_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The senders named on header lines of the export (not on generated lines), for a chat
// whose file name gives no chat name; and whether the first non-blank line is a header.
struct FirstPass {
  DateOrderVote vote;
  std::set<std::string> senders;
  std::optional<bool> starts_with_header;
};

Status whatsapp_items(const std::string& path, ChatFileFormat format, std::string_view me,
                      const std::function<void(const SourceItem&)>& emit) {
  FirstPass first;
  Status scanned = for_each_export_line(path, format, [&first](std::string_view line) {
    const std::optional<WhatsAppHeader> header = parse_whatsapp_header(line);
    if (!first.starts_with_header) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (skip_marks(line).find_first_not_of(" \t") == std::string_view::npos) return;
      first.starts_with_header = header.has_value();
    }
    if (!header) return;
    first.vote.add(*header);
    const size_t colon = header->rest.find(": ");
    if (colon == std::string_view::npos ||
        header->rest.substr(colon + 2).starts_with("\xE2\x80\x8E"))
      return;
    std::string sender = collapse_unicode_white_space(
        without_marks(replace_invalid_utf8(header->rest.substr(0, colon))));
    if (!sender.empty() && first.senders.size() < 256) first.senders.insert(std::move(sender));
  });
  if (!scanned) return scanned;
  if (!first.starts_with_header.value_or(false)) return Error::read_error(not_a_chat_export(path));

  std::string chat_name = whatsapp_chat_name(path);
  if (chat_name.empty()) {
    for (const std::string& sender : first.senders) {
      chat_name += (chat_name.empty() ? "" : ", ") + sender;
    }
  }
  if (chat_name.empty()) chat_name = file_name_of(path);
  const std::string me_name = collapse_unicode_white_space(me);
  const std::string zone = machine_time_zone_name();

  SourceItem item;
  item.source_type = "whatsapp";
  item.thread_id = "whatsapp:" + chat_name;
  item.metadata = {{"chat_name", chat_name}, {"timezone", zone}};
  std::string last_time;
  unsigned same_time = 0;
  WhatsAppReader reader(first.vote.decide(), [&](const WhatsAppMessage& message) {
    const std::string time = local_text(message.time);
    same_time = time == last_time ? same_time + 1 : 0;
    last_time = time;
    item.source_id = "whatsapp:" + short_hash(*item.thread_id + '\x1f' + time + '\x1f' +
                                              std::to_string(same_time) + '\x1f' + message.sender);
    item.content = message.text;
    item.timestamp = local_time_to_rfc3339(message.time);
    item.author_identifier = message.sender;
    item.is_user = message.sender == me_name;
    emit(item);
  });
  Status read =
      for_each_export_line(path, format, [&reader](std::string_view line) { reader.line(line); });
  if (!read) return read;
  reader.finish();
  return Ok{};
}

Status telegram_items(const std::string& path, std::string_view me,
                      const std::function<void(const SourceItem&)>& emit) {
  Result<FileHandle> file = open_export_file(path);
  if (!file) return std::move(file).error();
  const std::string me_name = collapse_unicode_white_space(me);
  const std::string zone = machine_time_zone_name();
  SourceItem item;
  item.source_type = "telegram";
  Status read = read_telegram_export(file->get(), [&](TelegramChat&& chat) {
    item.thread_id = "telegram:" + chat.id;
    item.metadata = {{"chat_name", chat.name}};
    for (TelegramMessage& message : chat.messages) {
      item.source_id = "telegram:" + chat.id + ":" + std::to_string(message.id);
      item.content = std::move(message.text);
      item.timestamp.reset();
      item.metadata.erase("timezone");
      if (message.unix_time) item.timestamp = format_rfc3339_utc(*message.unix_time, 0);
      if (!item.timestamp) {
        // Older exports give only the exporting machine's wall-clock time.
        if (const auto local = parse_local_iso(message.date)) {
          item.timestamp = local_time_to_rfc3339(*local);
          item.metadata["timezone"] = zone;
        }
      }
      item.author_identifier = message.from;
      item.is_user = message.from == me_name;
      emit(item);
    }
  });
  if (!read) {
    if (read.error().message == "not a Telegram export") {
      return Error::read_error(not_a_chat_export(path));
    }
    return Error::read_error(file_name_of(path) + ": " + read.error().message);
  }
  return Ok{};
}

}  // namespace

std::string whatsapp_chat_name(const std::string& path) {
  std::string name = file_name_of(path);
  std::string_view stem(name);
  for (std::string_view extension : {".txt", ".zip", ".TXT", ".ZIP"}) {
    if (stem.ends_with(extension)) stem.remove_suffix(extension.size());
  }
  // A second download of the same file: "… (1)".
  if (stem.ends_with(')')) {
    const size_t open = stem.rfind(" (");
    if (open != std::string_view::npos &&
        stem.substr(open + 2, stem.size() - open - 3).find_first_not_of("0123456789") ==
            std::string_view::npos) {
      stem = stem.substr(0, open);
    }
  }
  for (std::string_view prefix : {"WhatsApp Chat with ", "WhatsApp Chat - ", "WhatsApp-Chat mit ",
                                  "Chat de WhatsApp con ", "Discussion WhatsApp avec "}) {
    if (strip_prefix(stem, prefix)) return collapse_unicode_white_space(without_marks(stem));
  }
  return {};
}

Status for_each_chat_item(const std::string& path, ChatFileFormat format, std::string_view me,
                          const std::function<void(const SourceItem&)>& emit) {
  switch (format) {
    case ChatFileFormat::whatsapp_text:
    case ChatFileFormat::whatsapp_zip: return whatsapp_items(path, format, me, emit);
    case ChatFileFormat::telegram: return telegram_items(path, me, emit);
    case ChatFileFormat::chat_db: break;
  }
  return Error::internal("chat.db is read by the Messages reader");
}

}  // namespace qnl
