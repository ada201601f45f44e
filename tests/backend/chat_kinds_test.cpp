// Exported chats are conversations like Messages: their threads pair the other person's turns
// with the user's reply, and a reply that opens a chat is still a reply, not writing.
#include <gtest/gtest.h>

#include "curate/conversations.h"
#include "runs/model_training.h"

namespace qnl::backend {
namespace {

TEST(ChatKinds, TrainAsRepliesLikeMessages) {
  for (const std::string kind : {"imessage", "whatsapp", "telegram"}) {
    std::vector<StoredItem> items;
    const struct {
      bool mine;
      const char* text;
    } turns[] = {{true, "happy new year to you all"},
                 {false, "you too! see you tomorrow?"},
                 {true, "yes, around noon works"}};
    for (const auto& turn : turns) {
      StoredItem stored;
      stored.id = static_cast<int64_t>(items.size()) + 1;
      stored.kind = kind;
      stored.item.source_type = kind;
      stored.item.source_id = kind + ":" + std::to_string(stored.id);
      stored.item.content = turn.text;
      stored.item.thread_id = kind + ":chat";
      stored.item.is_user = turn.mine;
      stored.time_ms = int64_t{1700000000000} + stored.id * 60000;
      items.push_back(std::move(stored));
    }
    const model::TrainingData data = training_data_from(build_examples(items).examples, nullptr);
    EXPECT_TRUE(data.writings.empty()) << kind;
    ASSERT_EQ(data.examples.size(), 2u) << kind;
    EXPECT_EQ(data.examples[1].situation, "you too! see you tomorrow?") << kind;
    EXPECT_EQ(data.examples[1].reply, "yes, around noon works") << kind;
  }
}

}  // namespace
}  // namespace qnl::backend
