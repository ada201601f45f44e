/*
 * Turns a batch of stored items into training examples in two passes over pointers to the caller's
 * items, so the items must outlive the call. The first pass drops superseded versions and sorts
 * the rest into threads and standalone writing. Threads are then read turn by turn, oldest first,
 * each by its own reader holding the conversation so far and the user's pending reply. Standalone
 * texts are cut into size-limited pieces. Examples come out thread by thread in order of kind and
 * thread id, followed by the standalone pieces in item id order.
 */
#include "curate/conversations.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "common/unicode_text.h"
#include "curate/quality_filter.h"
#include "shared/source_facts.h"

namespace qnl::backend {
namespace {

using VersionKey = std::tuple<std::string, std::string, std::string, std::string, bool>;

// Indices of the latest version of each item, in id order.
std::vector<size_t> latest_versions(const std::vector<StoredItem>& items, size_t& superseded) {
  std::map<VersionKey, size_t> latest;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    // The trailing flag keeps an item without a thread apart from one whose thread id is an empty
    // string.
    VersionKey key{it.kind, it.item.source_type, it.item.source_id, it.item.thread_id.value_or(""),
                   it.item.thread_id.has_value()};
    // Upload items name their paragraph by position; two uploads of a file are two versions
    // only when they are the same paragraph of the same file, so they are never superseded.
    if (it.upload_id) {
      std::get<2>(key).push_back('\x1f');
      std::get<2>(key).append(std::to_string(it.id));
    }
    auto [slot, inserted] = latest.emplace(std::move(key), i);
    if (!inserted) {
      // The highest id wins whatever the input order. Each further item with the same key adds one
      // to the count, so three versions count as two superseded.
      if (items[slot->second].id < it.id) slot->second = i;
      ++superseded;
    }
  }
  std::vector<size_t> kept;
  kept.reserve(latest.size());
  for (const auto& [key, index] : latest) kept.push_back(index);
  // The map yields its entries in key order, so id order has to be restored here.
  std::sort(kept.begin(), kept.end(),
            [&](size_t a, size_t b) { return items[a].id < items[b].id; });
  return kept;
}

// A missing flag counts as the user's here, while ThreadReader treats it as the other person's.
bool written_by_user(const StoredItem& item) { return item.item.is_user.value_or(true); }

bool is_mail(const StoredItem& item) {
  return is_mail_kind(item.kind) || item.item.source_type == "email";
}

class ThreadReader {
 public:
  explicit ThreadReader(std::vector<CuratedExample>& out) : out_(out) {}

  void read(const std::vector<const StoredItem*>& turns) {
    for (const StoredItem* item : turns) {
      const std::string text = trim_unicode_white_space(item->item.content);
      if (text.empty()) continue;
      // Both times must be known, so an untimed turn never ends a conversation. The pending reply
      // is flushed before the history is cleared, because it still needs that history as context.
      if (last_time_ && item->time_ms && *item->time_ms - *last_time_ > kConversationGapMs) {
        flush_reply();
        history_.clear();
      }
      if (item->time_ms) last_time_ = item->time_ms;
      const bool from_user = item->item.is_user.value_or(false);
      if (is_reaction_row(text)) {
        // Reactions are not writing: the other person's never enter the context, the user's
        // become one-line examples that the quality filter counts and drops.
        if (from_user) {
          // Emits the pending reply first, which keeps examples in turn order. The reaction itself
          // never enters the history. A reaction by the other person flushes nothing, so user
          // turns on both sides of it stay one reply.
          flush_reply();
          emit({text}, {item->id}, item);
        }
        continue;
      }
      if (from_user) {
        reply_.push_back(text);
        reply_ids_.push_back(item->id);
        reply_item_ = item;
        continue;
      }
      flush_reply();
      history_.push_back({text, false, item->item.author_identifier, item->time_ms});
    }
    flush_reply();
  }

 private:
  void flush_reply() {
    if (reply_.empty()) return;
    // Must run before the reply joins the history, or the reply would appear in its own context.
    // Kind, thread id and time come from the last turn of the reply.
    emit(reply_, reply_ids_, reply_item_);
    // The reply becomes context for whatever follows it.
    std::string joined;
    for (const auto& line : reply_) joined += (joined.empty() ? "" : "\n") + line;
    history_.push_back({std::move(joined), true, std::nullopt, reply_item_->time_ms});
    reply_.clear();
    reply_ids_.clear();
  }

  void emit(const std::vector<std::string>& lines, std::vector<int64_t> ids,
            const StoredItem* item) {
    CuratedExample example;
    example.kind = item->kind;
    example.thread_id = item->item.thread_id;
    // With 11 turns of history this gives 3, keeping turns 3 to 10. The size test prevents
    // unsigned wrap-around on shorter histories.
    const size_t from = history_.size() > kMaxContextTurns ? history_.size() - kMaxContextTurns : 0;
    example.context.assign(history_.begin() + static_cast<std::ptrdiff_t>(from), history_.end());
    for (const auto& line : lines)
      example.completion += (example.completion.empty() ? "" : "\n") + line;
    example.item_ids = std::move(ids);
    example.time_ms = item->time_ms;
    out_.push_back(std::move(example));
  }

  std::vector<CuratedExample>& out_;
  std::vector<ContextTurn> history_;
  std::vector<std::string> reply_;
  std::vector<int64_t> reply_ids_;
  const StoredItem* reply_item_ = nullptr;
  std::optional<int64_t> last_time_;
};

// Splits long writing at blank lines (then single line breaks, then spaces) into pieces of
// at most kMaxStandaloneBytes, never inside a UTF-8 sequence.
std::vector<std::string> standalone_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string_view rest = text;
  while (rest.size() > kMaxStandaloneBytes) {
    const std::string_view window = rest.substr(0, kMaxStandaloneBytes);
    size_t cut = window.rfind("\n\n");
    // A break in the first quarter of the window (before byte 500) would leave a tiny piece, so
    // the next weaker separator is tried.
    if (cut == std::string_view::npos || cut < kMaxStandaloneBytes / 4) cut = window.rfind('\n');
    if (cut == std::string_view::npos || cut < kMaxStandaloneBytes / 4) cut = window.rfind(' ');
    if (cut == std::string_view::npos || cut == 0) {
      // No usable break: cut at the limit and step back while the next piece would begin with a
      // continuation byte. A three-byte character starting at byte 1999 moves the cut to 1999. If
      // that reaches 0, the full window is taken so the loop still advances.
      cut = kMaxStandaloneBytes;
      while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = kMaxStandaloneBytes;
    }
    auto piece = trim_unicode_white_space(rest.substr(0, cut));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    // The separator stays at the front of the remainder and is trimmed off with the next piece.
    rest.remove_prefix(cut);
  }
  auto last = trim_unicode_white_space(rest);
  if (!last.empty()) pieces.push_back(std::move(last));
  return pieces;
}

}  // namespace

bool is_mail_kind(std::string_view kind) {
  return std::ranges::find(source_facts::kMailKinds, kind) != source_facts::kMailKinds.end();
}

BuiltExamples build_examples(const std::vector<StoredItem>& items) {
  BuiltExamples built;
  const auto current = latest_versions(items, built.superseded_items);

  std::map<std::pair<std::string, std::string>, std::vector<const StoredItem*>> threads;
  std::vector<const StoredItem*> standalone;
  for (size_t index : current) {
    const StoredItem& item = items[index];
    if (item.item.thread_id) {
      threads[{item.kind, *item.item.thread_id}].push_back(&item);
    } else if (written_by_user(item)) {
      standalone.push_back(&item);
    }
  }
  for (auto& [key, turns] : threads) {
    std::stable_sort(turns.begin(), turns.end(), [](const StoredItem* a, const StoredItem* b) {
      // Turns without a time sort before all timed ones, and equal times fall back to id order.
      const int64_t ta = a->time_ms.value_or(std::numeric_limits<int64_t>::min());
      const int64_t tb = b->time_ms.value_or(std::numeric_limits<int64_t>::min());
      return ta != tb ? ta < tb : a->id < b->id;
    });
    ThreadReader thread(built.examples);
    thread.read(turns);
  }
  for (const StoredItem* item : standalone) {
    std::vector<ContextTurn> context;
    if (is_mail(*item) && item->item.subject && !is_blank_unicode(*item->item.subject)) {
      context.push_back({"Subject: " + trim_unicode_white_space(*item->item.subject), false,
                         std::nullopt, std::nullopt});
    }
    // Each piece of a long text repeats the subject context and carries the same item id.
    for (auto& piece : standalone_pieces(item->item.content)) {
      CuratedExample example;
      example.kind = item->kind;
      example.context = context;
      example.completion = std::move(piece);
      example.item_ids = {item->id};
      example.time_ms = item->time_ms;
      built.examples.push_back(std::move(example));
    }
  }
  return built;
}

}  // namespace qnl::backend
