// A made-up person's Messages conversations and notes as item batches, deterministic, with
// enough varied replies that curation keeps them and training has something to learn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qnl::testing {

// Two batches in the shape the items endpoint takes, with their sizes alongside so a test can
// compare them with the accepted counts.
struct ConversationFixture {
  nlohmann::json messages;  // an "imessage" batch
  nlohmann::json notes;     // a "text" batch
  size_t message_items = 0;
  size_t note_items = 0;
};

// `exchanges` messages from friends, each answered by the user; `seed` varies the wording.
inline ConversationFixture make_conversations(size_t exchanges, uint32_t seed = 7) {
  // The lengths of these lists feed the draws below, so adding, removing or reordering entries
  // changes the text produced for a given seed.
  static const std::vector<std::string> asks = {"want to get pizza tonight?",
                                                "are you coming to the game on saturday?",
                                                "did you finish the report?",
                                                "how was the trip?",
                                                "can you pick up milk on the way home?",
                                                "what time is dinner?",
                                                "did you see the match last night?",
                                                "are we still on for coffee tomorrow?"};
  static const std::vector<std::string> openers = {"yeah", "honestly", "ha",  "ok so",
                                                   "omg",  "sure",     "hmm", "lol"};
  static const std::vector<std::string> middles = {
      "i could do pizza but only after eight",
      "the trip was long but the food was great",
      "running late again, save me a seat",
      "the report is nearly done, just the charts left",
      "i will grab milk and some bread too",
      "dinner around seven works for me",
      "that match was wild, the last goal though",
      "coffee tomorrow sounds perfect",
      "i am so tired today but fine",
      "let me check with sam first"};
  static const std::vector<std::string> endings = {"!", " :)", ".", " haha",
                                                   "",  " x",  "?", " see you"};
  // Unsigned arithmetic wraps at 32 bits by definition. The multiplication spreads neighbouring
  // seeds far apart, and the added 1 gives seed 0 a non-zero start.
  uint32_t state = seed * 2654435761u + 1;
  // Draws an index below `n`, which must not be zero, from a linear congruential generator. The
  // lowest bits of such a generator repeat after very few steps, so they are shifted out before
  // the modulo. The state is shared by all draws: an extra one changes those that follow.
  auto next = [&](size_t n) {
    state = state * 1664525u + 1013904223u;
    return static_cast<size_t>((state >> 8) % n);
  };
  ConversationFixture fixture;
  fixture.messages = {
      {"kind", "imessage"}, {"source_id", "imessage"}, {"items", nlohmann::json::array()}};
  fixture.notes = {{"kind", "text"}, {"source_id", "notes"}, {"items", nlohmann::json::array()}};
  int64_t second = 0;
  // Turns seconds since the start of March 2024 into a UTC timestamp: 90 gives
  // "2024-03-01T00:01:30+00:00". The day wraps after 28, so the date stays valid, but times start
  // over after 28 days, or 16128 exchanges of 150 seconds.
  auto time_text = [](long long s) {
    char text[40];
    std::snprintf(text, sizeof text, "2024-03-%02lldT%02lld:%02lld:%02lld+00:00",
                  1 + (s / 86400) % 28, (s / 3600) % 24, (s / 60) % 60, s % 60);
    return std::string(text);
  };
  // Exchanges rotate through four chats, and the friend's number ends in the same digit as the
  // thread. A chat therefore comes round again after 600 seconds, with the reply 60 seconds after
  // its question.
  for (size_t i = 0; i < exchanges; ++i) {
    const std::string thread = "chat-" + std::to_string(i % 4);
    second += 90;
    fixture.messages["items"].push_back({{"author_identifier", "+1555010" + std::to_string(i % 4)},
                                         {"content", asks[next(asks.size())]},
                                         {"is_user", false},
                                         {"source_id", "imessage:" + std::to_string(2 * i)},
                                         {"source_type", "imessage"},
                                         {"thread_id", thread},
                                         {"timestamp", time_text(second)}});
    second += 60;
    // One opener, two middles and an ending allow 8 * 10 * 10 * 8 = 6400 replies, so few of them
    // repeat in a small fixture.
    std::string reply = openers[next(openers.size())] + " " + middles[next(middles.size())] + " " +
                        middles[next(middles.size())] + endings[next(endings.size())];
    // The user's own messages carry no author. Even ids are questions and odd ones replies:
    // exchange 3 gives "imessage:6" and "imessage:7", so no id occurs twice.
    fixture.messages["items"].push_back({{"content", reply},
                                         {"is_user", true},
                                         {"source_id", "imessage:" + std::to_string(2 * i + 1)},
                                         {"source_type", "imessage"},
                                         {"thread_id", thread},
                                         {"timestamp", time_text(second)}});
  }
  // Integer division: 10 exchanges give 2 notes, and fewer than 4 give none. The number in the
  // text keeps notes distinct even when the same phrases are drawn.
  for (size_t i = 0; i < exchanges / 4; ++i) {
    fixture.notes["items"].push_back(
        {{"content", "Note " + std::to_string(i) + ". " + middles[next(middles.size())] +
                         ". Then " + middles[next(middles.size())] + "."},
         {"source_id", "/home/me/Notes/n" + std::to_string(i) + ".md"},
         {"source_type", "text"}});
  }
  // For 10 exchanges this is 20 messages, two per exchange.
  fixture.message_items = fixture.messages["items"].size();
  fixture.note_items = fixture.notes["items"].size();
  return fixture;
}

}  // namespace qnl::testing
