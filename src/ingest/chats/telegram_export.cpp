#include "ingest/chats/telegram_export.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "common/unicode_text.h"

namespace qnl {
namespace {

using Json = nlohmann::json;

// What a container is in the export's layout.
enum class Role { root, chats, chat_list, chat, messages, message, other };

struct Frame {
  Role role;
  bool object;
};

// A message's "text": a string, or a list of strings and {"type","text"} entities.
std::string joined_text(const Json& text) {
  if (text.is_string()) return text.get<std::string>();
  std::string out;
  if (!text.is_array()) return out;
  for (const Json& piece : text) {
    if (piece.is_string()) {
      out += piece.get_ref<const std::string&>();
    } else if (piece.is_object()) {
      const auto it = piece.find("text");
      if (it != piece.end() && it->is_string()) out += it->get_ref<const std::string&>();
    }
  }
  return out;
}

std::string text_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<int64_t> integer_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) return value;
  }
  return std::nullopt;
}

std::optional<TelegramMessage> message_of(const Json& message) {
  if (!message.is_object() || text_field(message, "type") != "message") return std::nullopt;
  if (message.contains("forwarded_from")) return std::nullopt;
  TelegramMessage out;
  const std::optional<int64_t> id = integer_field(message, "id");
  if (!id) return std::nullopt;
  out.id = *id;
  out.from = collapse_unicode_white_space(text_field(message, "from"));
  if (out.from.empty()) out.from = text_field(message, "from_id");
  if (out.from.empty()) return std::nullopt;
  const auto text = message.find("text");
  if (text == message.end()) return std::nullopt;
  out.text = trim_unicode_white_space(joined_text(*text));
  if (out.text.empty()) return std::nullopt;
  out.unix_time = integer_field(message, "date_unixtime");
  out.date = text_field(message, "date");
  return out;
}

// Thrown through the parser to stop it once the layout is known.
struct LayoutKnown {};

// Messages handed out at a time when the chat's id came before its messages.
constexpr size_t kMessagesPerPiece = 1000;

// A chat's name, type and id from its fields, without messages.
TelegramChat chat_of(const Json& fields) {
  TelegramChat out;
  out.type = text_field(fields, "type");
  out.name = collapse_unicode_white_space(text_field(fields, "name"));
  if (out.name.empty() && out.type == "saved_messages") out.name = "Saved Messages";
  if (const auto id = integer_field(fields, "id")) {
    out.id = std::to_string(*id);
  } else {
    out.id = text_field(fields, "id");
  }
  if (out.id.empty()) out.id = out.name;
  if (out.name.empty()) out.name = out.id;
  return out;
}

class ExportReader {
 public:
  ExportReader(const std::function<void(TelegramChat&&)>& emit, bool stop_when_known)
      : emit_(emit), stop_when_known_(stop_when_known) {}

  bool recognised() const { return recognised_; }

  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::key:
        key_ = parsed.is_string() ? parsed.get<std::string>() : std::string();
        return true;
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        stack_.push_back({role_of_new(event == Json::parse_event_t::object_start),
                          event == Json::parse_event_t::object_start});
        key_.clear();
        if (recognised_ && stop_when_known_) throw LayoutKnown{};
        return true;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end: {
        const Role role = stack_.empty() ? Role::other : stack_.back().role;
        if (!stack_.empty()) stack_.pop_back();
        if (role == Role::message) {
          if (auto message = message_of(parsed)) messages_.push_back(std::move(*message));
          if (streaming_ && messages_.size() >= kMessagesPerPiece) hand_out(chat_of(fields_));
          return false;  // held as a record; the document keeps nothing of it
        }
        if (role == Role::chat) {
          end_chat(parsed);
          return false;
        }
        // Contacts, sessions and the like are not kept; a message's parts are, until it ends.
        return role != Role::other || in_message();
      }
      case Json::parse_event_t::value:
        // The fields of a chat (or of the root, which may prove to be one).
        if (!stack_.empty() &&
            (stack_.back().role == Role::chat || stack_.back().role == Role::root) &&
            (key_ == "name" || key_ == "type" || key_ == "id")) {
          fields_[key_] = parsed;
        }
        return true;
    }
    return true;
  }

 private:
  Role role_of_new(bool object) {
    if (stack_.empty()) return object ? Role::root : Role::other;
    Frame& parent = stack_.back();
    switch (parent.role) {
      case Role::root:
        if (object && (key_ == "chats" || key_ == "left_chats")) return Role::chats;
        if (!object && key_ == "messages") {
          // The root itself is one chat.
          parent.role = Role::chat;
          recognised_ = true;
          streaming_ = fields_.contains("id");
          return Role::messages;
        }
        return Role::other;
      case Role::chats:
        if (object || key_ != "list") return Role::other;
        recognised_ = true;
        return Role::chat_list;
      case Role::chat_list:
        if (!object) return Role::other;
        fields_ = Json::object();
        streaming_ = false;
        handed_out_ = false;
        return Role::chat;
      case Role::chat:
        if (object || key_ != "messages") return Role::other;
        streaming_ = fields_.contains("id");
        return Role::messages;
      case Role::messages: return object ? Role::message : Role::other;
      default: return Role::other;
    }
  }

  bool in_message() const {
    return std::any_of(stack_.begin(), stack_.end(),
                       [](const Frame& frame) { return frame.role == Role::message; });
  }

  // The messages so far, under `chat`.
  void hand_out(TelegramChat chat) {
    chat.messages = std::move(messages_);
    messages_.clear();
    handed_out_ = true;
    emit_(std::move(chat));
  }

  // A chat handed out in pieces keeps the fields its first piece had; one whose fields came
  // after its messages is handed out whole now.
  void end_chat(const Json& chat) {
    if (!handed_out_ || !messages_.empty()) hand_out(chat_of(streaming_ ? fields_ : chat));
    fields_ = Json::object();
    streaming_ = false;
    handed_out_ = false;
  }

  const std::function<void(TelegramChat&&)>& emit_;
  std::vector<Frame> stack_;
  std::string key_;
  std::vector<TelegramMessage> messages_;
  Json fields_ = Json::object();  // the current chat's name, type and id as they came
  bool streaming_ = false;        // its id came first: messages go out in pieces
  bool handed_out_ = false;       // a piece of it went out
  bool recognised_ = false;
  bool stop_when_known_;
};

template <typename Input>
Status read_export(Input&& input, const std::function<void(TelegramChat&&)>& emit,
                   bool stop_when_known = false) {
  ExportReader reader(emit, stop_when_known);
  try {
    const Json rest = Json::parse(std::forward<Input>(input), std::ref(reader), true);
    (void)rest;  // every chat was handed out as it ended
  } catch (const LayoutKnown&) {
    return Ok{};
  } catch (const Json::parse_error& e) {
    return Error::read_error("malformed JSON at byte " + std::to_string(e.byte));
  } catch (const Json::exception& e) {
    return Error::read_error(std::string("malformed JSON: ") + e.what());
  }
  if (!reader.recognised()) return Error::read_error("not a Telegram export");
  return Ok{};
}

}  // namespace

Status read_telegram_export(std::FILE* file, const std::function<void(TelegramChat&&)>& emit) {
  return read_export(file, emit);
}

Status check_telegram_export(std::FILE* file) {
  return read_export(
      file, [](TelegramChat&&) {}, true);
}

Status read_telegram_export(std::string_view bytes,
                            const std::function<void(TelegramChat&&)>& emit) {
  return read_export(bytes, emit);
}

}  // namespace qnl
