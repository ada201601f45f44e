// Telegram Desktop's result.json, one chat and the whole account.
#include "ingest/chats/telegram_export.h"

#include <gtest/gtest.h>

#include <vector>

#include "chat_fixtures.h"

namespace qnl {
namespace {

// Flattens the chats into one string, so that a single comparison covers their order, their fields
// and which messages were left out. A missing field leaves its place empty: a chat without a type
// prints two spaces, as in "[9  C]".
std::string describe(const std::vector<TelegramChat>& chats) {
  std::string out;
  for (const auto& chat : chats) {
    out.append("[").append(chat.id).append(" ").append(chat.type).append(" ").append(chat.name);
    out.append("]");
    for (const auto& m : chat.messages) {
      out.append(" ").append(std::to_string(m.id)).append(" ").append(m.from).append(" @");
      // The Unix time wins when there is one. Otherwise the date text is printed as it was read,
      // and a message with neither shows "@:".
      out.append(m.unix_time ? std::to_string(*m.unix_time) : m.date).append(": ");
      out.append(m.text).append(";");
    }
  }
  return out;
}

// Gathers what the callback is handed into a vector, or returns the reader's error. An entry is
// one call of the callback, so a long chat would fill several entries.
Result<std::vector<TelegramChat>> read(std::string_view json) {
  std::vector<TelegramChat> chats;
  Status read =
      read_telegram_export(json, [&chats](TelegramChat&& chat) { chats.push_back(chat); });
  if (!read) return std::move(read).error();
  return chats;
}

// Service message 101, photo 104 without text and forwarded message 105 must not appear. The
// pieces of message 103, plain strings and objects alike, are joined in order with nothing added
// between them.
TEST(TelegramExport, OneChat) {
  const auto chats = read(testing::kTelegramChat);
  ASSERT_TRUE(chats) << chats.error().message;
  EXPECT_EQ(describe(*chats),
            "[4815162342 personal_chat Bob Example]"
            " 102 Bob Example @1672913700: Did you see the pictures?;"
            " 103 Ann Example @1672913790: Yes, loved the one at https://example.com/p/1;");
}

// The left chats follow the current ones. The chat without a name is called Saved Messages, a null
// sender falls back to the id "user4", and message 12 keeps its date text because it has no Unix
// time.
TEST(TelegramExport, WholeAccount) {
  const auto chats = read(testing::kTelegramAccount);
  ASSERT_TRUE(chats) << chats.error().message;
  EXPECT_EQ(describe(*chats),
            "[1000 saved_messages Saved Messages] 1 Ann Example @1675238400: Buy milk;"
            "[77 private_supergroup Climbing club] 11 Carol @1675360860: Welcome Ann!;"
            " 12 Ann Example @2023-02-02T18:02:00: @carol thanks!; 13 user4 @1675360980: hi all;"
            "[5 private_group Old group] 1 Ann Example @1577880000: bye;");
}

// A long chat whose id comes first is handed out in pieces, so that it is never held whole.
TEST(TelegramExport, LongChatsComeInPieces) {
  std::string json = R"({"name":"Bob","type":"personal_chat","id":7,"messages":[)";
  for (int i = 1; i <= 2500; ++i) {
    if (i > 1) json.push_back(',');
    json.append(R"({"id":)").append(std::to_string(i));
    json.append(R"(,"type":"message","from":"Bob","text":"hi"})");
  }
  json += "]}";
  std::vector<std::pair<std::string, size_t>> pieces;
  // The id and name are repeated with each piece, so a receiver can tell which chat the piece
  // belongs to. 2500 messages arrive as 1000, 1000 and a last piece of 500.
  ASSERT_TRUE(read_telegram_export(json, [&](TelegramChat&& chat) {
    pieces.emplace_back(chat.id + " " + chat.name, chat.messages.size());
  }));
  EXPECT_EQ(pieces, (std::vector<std::pair<std::string, size_t>>{
                        {"7 Bob", 1000}, {"7 Bob", 1000}, {"7 Bob", 500}}));
}

// Error positions count bytes from 1: the cut-off text has 9 bytes and fails at byte 10, one past
// its end. Wrong types inside a text list are skipped and the rest is kept, but a text that is an
// object, or a message id that is no number, drops the whole message.
TEST(TelegramExport, HardCases) {
  struct Case {
    const char* name;
    std::string json;
    std::string chats;  // describe(), or "error: " + message
  } cases[] = {
      {"not JSON", "{\"name\": ", "error: malformed JSON at byte 10"},
      {"an object of something else", R"({"name":"x","items":[]})", "error: not a Telegram export"},
      {"an array", R"([{"messages":[]}])", "error: not a Telegram export"},
      {"an empty account", R"({"chats":{"list":[]}})", ""},
      {"messages before the chat's fields",
       R"({"messages":[{"id":1,"type":"message","from":"A","text":"x"}],"id":9,"name":"C"})",
       "[9  C] 1 A @: x;"},
      {"text of wrong types",
       R"({"id":1,"messages":[{"id":1,"type":"message","from":"A","text":[1,null,{"type":"bold"},"ok"]},)"
       R"({"id":2,"type":"message","from":"A","text":{"a":1}},{"id":"x","type":"message","from":"A","text":"y"}]})",
       "[1  1] 1 A @: ok;"},
      {"ids as text, unix time as a number",
       R"({"id":"c1","name":"N","messages":[{"id":3,"type":"message","from":"A","date_unixtime":5,"text":" t "}]})",
       "[c1  N] 3 A @5: t;"},
      {"bad UTF-8",
       "{\"id\":1,\"messages\":[{\"id\":1,\"type\":\"message\",\"from\":\"A\",\"text\":\"\xFF\"}]}",
       "error: malformed JSON at byte 65"},
  };
  for (const auto& c : cases) {
    const auto chats = read(c.json);
    std::string got = "error: ";
    if (chats) {
      got = describe(*chats);
    } else {
      got.append(chats.error().message);
    }
    EXPECT_EQ(got, c.chats) << c.name;
  }
}

}  // namespace
}  // namespace qnl
