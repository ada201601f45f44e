// Turning stored items into examples: for messages, the other person's turns followed by
// the user's reply, by thread and time; for mail, notes and documents, the user's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/curated_example.h"
#include "storage/item_store.h"

namespace qnl::backend {

// Most earlier turns kept as an example's context.
inline constexpr size_t kMaxContextTurns = 8;
// A gap longer than this between two turns starts a new conversation in the same thread.
inline constexpr int64_t kConversationGapMs = 6LL * 60 * 60 * 1000;
// Standalone writing is cut into examples of at most about this many bytes, at paragraph breaks.
inline constexpr size_t kMaxStandaloneBytes = 2000;

// Batch kinds of mail: a message's subject goes before its body in the example.
bool is_mail_kind(std::string_view kind);

struct BuiltExamples {
  std::vector<CuratedExample> examples;
  size_t superseded_items = 0;  // older versions of an item re-sent with new content
};

// Builds the examples. An item re-sent with the same source type, source id and thread but
// new content supersedes the older one. Threaded items (those with a thread id) are read as
// conversations: consecutive user turns form one reply to the turns before it; reaction rows
// of the other person are left out of the context, the user's own become examples of their
// own (for the quality filter to drop). Items without a thread are standalone writing of the
// user unless `is_user` is false.
BuiltExamples build_examples(const std::vector<StoredItem>& items);

}  // namespace qnl::backend
