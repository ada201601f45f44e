#include "ingest/chats/chat_exports.h"

#include <algorithm>
#include <map>

#include "common/source_item.h"
#include "core/backend_client.h"
#include "ingest/chats/chat_items.h"
#include "ingest/imessage/chat_db_snapshot.h"
#include "ingest/imessage/imessage_ingest.h"
#include "ingest/imessage/message_rows.h"

namespace qnl {
namespace {

// A batch is posted once it holds this many items or bytes, so that a large export is never
// held whole.
constexpr uint64_t kBatchItems = 5000;
constexpr size_t kBatchBytes = size_t{8} << 20;

// Counts of one chat while its items are read.
struct ChatCounts {
  std::string name;
  uint64_t messages = 0;
  std::map<std::string, uint64_t> by_sender;
  std::optional<uint64_t> user_messages;
};

// Chats in the order they were first seen.
class ChatTally {
 public:
  void add(const SourceItem& item, bool file_marks_user) {
    const std::string thread = item.thread_id.value_or("");
    auto [it, inserted] = index_.emplace(thread, chats_.size());
    if (inserted) {
      ChatCounts counts;
      const auto name = item.metadata.find("chat_name");
      counts.name = name != item.metadata.end() && !name->second.empty() ? name->second : thread;
      if (file_marks_user) counts.user_messages = 0;
      chats_.push_back(std::move(counts));
    }
    ChatCounts& chat = chats_[it->second];
    ++chat.messages;
    if (file_marks_user && item.is_user.value_or(false)) {
      ++*chat.user_messages;
    } else {
      ++chat.by_sender[item.author_identifier.value_or("unknown")];
    }
  }

  std::vector<ChatSummary> summaries() const {
    std::vector<ChatSummary> out;
    for (const ChatCounts& counts : chats_) {
      ChatSummary chat{counts.name, counts.messages, {}, counts.user_messages};
      for (const auto& [name, messages] : counts.by_sender) {
        chat.participants.push_back({name, messages});
      }
      std::stable_sort(chat.participants.begin(), chat.participants.end(),
                       [](const ChatParticipant& a, const ChatParticipant& b) {
                         return a.messages > b.messages;
                       });
      out.push_back(std::move(chat));
    }
    return out;
  }

 private:
  std::map<std::string, size_t> index_;
  std::vector<ChatCounts> chats_;
};

// One line for the page, the file name first.
std::string describe_for(const std::string& path, const Error& error) {
  std::string text = error.message;
  if (error.kind == Error::Kind::not_found) text = "not found";
  if (error.kind == Error::Kind::permission_denied) text = "permission denied";
  const std::string name = file_name_of(path);
  return text.starts_with(name + ": ") ? text : name + ": " + text;
}

Status tally_chat_db(const std::string& path, const Environment& env, ChatTally& tally) {
  Result<ChatDbSnapshot> snapshot = open_chat_db_snapshot(path, env);
  if (!snapshot) return std::move(snapshot).error();
  return for_each_message_item(snapshot->db(), std::nullopt,
                               [&tally](const SourceItem& item) { tally.add(item, true); });
}

// Items of one kind, posted a bounded batch at a time.
class BatchPoster {
 public:
  BatchPoster(std::string_view user_id, std::string_view kind, const RequestLimits& limits,
              const Environment& env)
      : user_id_(user_id), kind_(kind), limits_(limits), env_(env) {}

  void add(const SourceItem& item) {
    if (!failure_.ok()) return;
    body_ += items_ == 0 ? "{\"items\":[" : ",";
    append_item_json(body_, item);
    if (++items_ >= kBatchItems || body_.size() >= kBatchBytes) post();
  }

  // Posts what is left; the first failure of any post.
  Status finish() {
    if (failure_.ok()) post();
    return failure_;
  }
  uint64_t posted() const { return posted_; }

 private:
  void post() {
    if (items_ == 0) return;
    body_ += "],\"kind\":";
    append_json_string(body_, kind_);
    body_ += ",\"source_id\":";
    append_json_string(body_, kChatsSourceName);
    body_.push_back('}');
    failure_ = post_batch_body(user_id_, body_, limits_, env_);
    if (failure_.ok()) posted_ += items_;
    body_.clear();
    items_ = 0;
  }

  std::string user_id_;
  std::string kind_;
  const RequestLimits& limits_;
  const Environment& env_;
  std::string body_;
  uint64_t items_ = 0;
  uint64_t posted_ = 0;
  Status failure_ = Ok{};
};

}  // namespace

ChatFileSummary inspect_chat_file(const std::string& path, const Environment& env) {
  ChatFileSummary summary;
  summary.path = path;
  Result<ChatFileFormat> format = detect_chat_file(path);
  if (!format) {
    summary.error = describe_for(path, format.error());
    return summary;
  }
  ChatTally tally;
  Status read = Ok{};
  if (*format == ChatFileFormat::chat_db) {
    read = tally_chat_db(path, env, tally);
  } else {
    read = for_each_chat_item(path, *format, "",
                              [&tally](const SourceItem& item) { tally.add(item, false); });
  }
  if (!read) {
    summary.error = describe_for(path, read.error());
  }
  summary.format = *format;
  if (read) summary.chats = tally.summaries();
  return summary;
}

OrderedJson to_json(const ChatFileSummary& summary) {
  OrderedJson chats = OrderedJson::array();
  for (const ChatSummary& chat : summary.chats) {
    OrderedJson participants = OrderedJson::array();
    for (const ChatParticipant& participant : chat.participants) {
      participants.push_back({{"name", participant.name}, {"messages", participant.messages}});
    }
    OrderedJson entry = OrderedJson::object();
    entry["name"] = chat.name;
    entry["messages"] = chat.messages;
    entry["participants"] = std::move(participants);
    entry["user_messages"] =
        chat.user_messages ? OrderedJson(*chat.user_messages) : OrderedJson(nullptr);
    chats.push_back(std::move(entry));
  }
  OrderedJson j = OrderedJson::object();
  j["path"] = summary.path;
  j["format"] = summary.format ? OrderedJson(std::string(format_name(*summary.format)))
                               : OrderedJson(nullptr);
  j["chats"] = std::move(chats);
  j["error"] = summary.error ? OrderedJson(*summary.error) : OrderedJson(nullptr);
  return j;
}

Result<OrderedJson> inspect_chat_exports(const std::vector<std::string>& paths,
                                         const Environment& env) {
  OrderedJson files = OrderedJson::array();
  for (const std::string& path : paths) files.push_back(to_json(inspect_chat_file(path, env)));
  OrderedJson answer = OrderedJson::object();
  answer["files"] = std::move(files);
  return answer;
}

Result<IngestReport> ingest_chat_exports(std::string_view user_id,
                                         const std::vector<std::string>& paths, std::string_view me,
                                         const RequestLimits& limits, const Environment& env) {
  std::vector<ChatFileFormat> formats;
  for (const std::string& path : paths) {
    Result<ChatFileFormat> format = detect_chat_file(path);
    if (!format) return Error::read_error(describe_for(path, format.error()));
    formats.push_back(*format);
  }
  IngestReport report{std::string(kChatsSourceName), std::string(kChatsSourceName), 0};
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (formats[i] == ChatFileFormat::chat_db) {
      Result<ItemBatchBody> batch = read_imessage_batch(path, std::nullopt, env);
      if (!batch) return Error::read_error(describe_for(path, batch.error()));
      if (batch->items == 0) continue;
      if (Status posted = post_batch_body(user_id, batch->body, limits, env); !posted) {
        return std::move(posted).error();
      }
      report.items_ingested += batch->items;
      continue;
    }
    BatchPoster poster(user_id, format_name(formats[i]), limits, env);
    Status read = for_each_chat_item(path, formats[i], me,
                                     [&poster](const SourceItem& item) { poster.add(item); });
    Status posted = poster.finish();
    report.items_ingested += poster.posted();
    if (!posted) return std::move(posted).error();
    if (!read) return std::move(read).error();
  }
  return report;
}

}  // namespace qnl
