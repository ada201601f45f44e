/*
 * Runs stored items through curation and checks each stage on its own before checking the whole.
 * `build_examples` groups messages by thread and time into context and completion, and turns the
 * user's standalone writing into examples of its own. `remove_duplicates`, the quality checks and
 * `build_style_profile` are then tested on small hand-made inputs. The last tests call
 * `curate_items`, which reports its stages in the order duplicates, quality, personal data, style
 * profile, and stops when the event callback returns an error. The tests share no state, just the
 * builders `message`, `note` and `example`.
 */
#include <gtest/gtest.h>

#include "curate/conversations.h"
#include "curate/curation.h"
#include "curate/dedupe.h"
#include "curate/quality_filter.h"
#include "curate/style_profile.h"
#include "curate/text_units.h"

namespace qnl::backend {
namespace {

// Item times are in milliseconds, so the 60 * 24 minutes used below come to 86,400,000 ms, one
// day.
constexpr int64_t kMinute = 60 * 1000;

// A message item of `thread` at `minute`, written by the user when `mine`.
StoredItem message(int64_t id, const std::string& thread, int64_t minute, bool mine,
                   const std::string& text) {
  StoredItem stored;
  stored.id = id;
  stored.kind = "imessage";
  stored.item.source_type = "imessage";
  stored.item.source_id = "imessage:" + std::to_string(id);
  stored.item.content = text;
  stored.item.thread_id = thread;
  stored.item.is_user = mine;
  // Just the other person's messages carry an author. That gives the final check in the Curation
  // test, that no context turn keeps one, something real to remove.
  if (!mine) stored.item.author_identifier = "+15550100";
  stored.time_ms = 1700000000000 + minute * kMinute;
  return stored;
}

// A note has no thread and no time. Its path is the source id, so two notes with the same path are
// two versions of one document, and the later one in the list wins.
StoredItem note(int64_t id, const std::string& path, const std::string& text) {
  StoredItem stored;
  stored.id = id;
  stored.kind = "text";
  stored.item.source_type = "text";
  stored.item.source_id = path;
  stored.item.content = text;
  stored.item.is_user = true;
  return stored;
}

// A reaction row begins with the reaction wording and then quotes the message in curly or straight
// quotes. "Liked an image" quotes nothing, the "Questioned" row never closes its quote, and "I
// Loved" does not start with the verb, so all three count as ordinary writing.
TEST(QualityFilter, RecognisesReactionRows) {
  struct Case {
    std::string text;
    bool reaction;
  };
  const std::vector<Case> cases = {
      {"Loved \xE2\x80\x9Csee you at 8\xE2\x80\x9D", true},
      {"Laughed at \xE2\x80\x9Cthat cat\xE2\x80\x9D", true},
      {"Emphasized \"call me\"", true},
      {"Liked an image", false},
      {"Removed a heart from \xE2\x80\x9Chey\xE2\x80\x9D", true},
      {"Reacted \xF0\x9F\x98\x82 to \xE2\x80\x9Cthe joke\xE2\x80\x9D", true},
      {"Loved the movie last night, thanks!", false},
      {"Questioned \xE2\x80\x9C", false},
      {"I Loved \xE2\x80\x9Cit\xE2\x80\x9D", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reaction_row(c.text), c.reaction) << c.text;
}

// The limit lies between two and three words: "sounds good!" is too short and "see you then" is
// not. Three emoji take 14 bytes with their spaces but hold no word, and neither does the object
// replacement character that stands alone in the next case. In the last line the apostrophe keeps
// "don't" whole and the lone hyphen counts for nothing, giving 3.
TEST(QualityFilter, CountsWordsNotBytes) {
  EXPECT_TRUE(is_too_short("ok"));
  EXPECT_TRUE(is_too_short("sounds good!"));
  EXPECT_TRUE(is_too_short("\xF0\x9F\x98\x82 \xF0\x9F\x98\x82 \xF0\x9F\x98\x82"));
  EXPECT_TRUE(is_too_short("\xEF\xBF\xBC"));
  EXPECT_FALSE(is_too_short("see you then"));
  EXPECT_FALSE(is_too_short("on my way \xF0\x9F\x98\x82"));
  EXPECT_EQ(count_words("don't  stop - now"), 3u);
}

TEST(Conversations, PairsTheOtherPersonsTurnsWithTheUsersReplyByThreadAndTime) {
  // Items arrive out of order and interleaved across threads; time decides.
  const std::vector<StoredItem> items = {
      message(1, "a", 2, true, "yes, around eight"),
      message(2, "a", 0, false, "are you coming tonight?"),
      message(3, "b", 0, false, "lunch tomorrow?"),
      message(4, "a", 1, false, "bring snacks"),
      message(5, "a", 3, true, "and I'll bring chips"),
      message(6, "b", 1, true, "sure, noon works"),
      message(7, "a", 4, false, "perfect"),
      message(8, "a", 5, true, "see you there friend"),
  };
  // In time order thread "a" reads 2, 4, 1, 5, 7, 8. Items 1 and 5 are consecutive messages of the
  // user, so they join with a line break into one completion and both ids are kept.
  const BuiltExamples built = build_examples(items);
  ASSERT_EQ(built.examples.size(), 3u);
  const CuratedExample& first = built.examples[0];
  EXPECT_EQ(first.thread_id, "a");
  ASSERT_EQ(first.context.size(), 2u);
  EXPECT_EQ(first.context[0].text, "are you coming tonight?");
  EXPECT_EQ(first.context[1].text, "bring snacks");
  EXPECT_FALSE(first.context[0].is_user);
  EXPECT_EQ(first.completion, "yes, around eight\nand I'll bring chips");
  EXPECT_EQ(first.item_ids, (std::vector<int64_t>{1, 5}));
  const CuratedExample& second = built.examples[1];
  // The four turns are items 2 and 4, the user's joined reply, and item 7. The other person's
  // consecutive messages stay separate turns, while the user's two count as one.
  ASSERT_EQ(second.context.size(), 4u);
  EXPECT_TRUE(second.context[2].is_user);
  EXPECT_EQ(second.context[3].text, "perfect");
  EXPECT_EQ(second.completion, "see you there friend");
  // Examples come out thread by thread: the reply in "b" was sent at minute 1, before any reply in
  // "a", yet it is last.
  EXPECT_EQ(built.examples[2].thread_id, "b");
  EXPECT_EQ(built.examples[2].completion, "sure, noon works");
}

TEST(Conversations, StartsAFreshConversationAfterALongGapAndKeepsReactionsOutOfContext) {
  const std::vector<StoredItem> items = {
      message(1, "a", 0, false, "old question from last week"),
      message(2, "a", 60 * 24, false, "Loved \xE2\x80\x9Csomething\xE2\x80\x9D"),
      message(3, "a", 60 * 24 + 1, false, "new question?"),
      message(4, "a", 60 * 24 + 2, true, "Liked \xE2\x80\x9Cnew question?\xE2\x80\x9D"),
      message(5, "a", 60 * 24 + 3, true, "a real answer here"),
  };
  const BuiltExamples built = build_examples(items);
  // The user's reaction becomes an example of its own instead of joining the answer sent a minute
  // later, so a later stage can drop and count it. The real answer sees one context turn: the
  // day-long gap cuts off the old question, and neither reaction row is carried along.
  ASSERT_EQ(built.examples.size(), 2u);
  EXPECT_TRUE(is_reaction_row(built.examples[0].completion));
  ASSERT_EQ(built.examples[1].context.size(), 1u);
  EXPECT_EQ(built.examples[1].context[0].text, "new question?");
}

TEST(Conversations, ReadsStandaloneWritingAndLetsNewVersionsSupersedeOldOnes) {
  StoredItem mail = note(3, "/mail/1.emlx", "Thanks for the update, I'll review it tomorrow.");
  mail.kind = "email_mbox";
  mail.item.source_type = "email";
  mail.item.subject = "Quarterly plan";
  StoredItem theirs = note(4, "/x.md", "someone else's words");
  theirs.item.is_user = false;
  const std::vector<StoredItem> items = {
      note(1, "/notes/a.md", "first draft of my note"),
      note(2, "/notes/a.md", "second draft of my note"),
      mail,
      theirs,
      note(5, "/notes/long.md", std::string(1500, 'a') + "\n\n" + std::string(1500, 'b')),
  };
  const BuiltExamples built = build_examples(items);
  // Items 1 and 2 share a path, so one is superseded. The text by someone else yields no example
  // and is not counted here. The long note is 1500 + 2 + 1500 characters and is cut at its blank
  // line, which brings the total to 1 + 1 + 2 = 4.
  EXPECT_EQ(built.superseded_items, 1u);
  ASSERT_EQ(built.examples.size(), 4u);
  EXPECT_EQ(built.examples[0].completion, "second draft of my note");
  ASSERT_EQ(built.examples[1].context.size(), 1u);
  EXPECT_EQ(built.examples[1].context[0].text, "Subject: Quarterly plan");
  EXPECT_EQ(built.examples[2].completion, std::string(1500, 'a'));
  EXPECT_EQ(built.examples[3].completion, std::string(1500, 'b'));
}

CuratedExample example(const std::string& completion, const std::string& context = "") {
  CuratedExample e;
  e.kind = "imessage";
  e.completion = completion;
  // An empty `context` means no turn at all, not a turn with empty text.
  if (!context.empty()) e.context.push_back({context, false, std::nullopt, std::nullopt});
  return e;
}

TEST(Dedupe, RemovesExactAndNearDuplicatesKeepingTheFirst) {
  const std::vector<CuratedExample> examples = {
      example(
          "The quarterly report is attached, please review section three before Friday's meeting."),
      example(
          "the quarterly report is  attached, please review section three before Friday's meeting.",
          ""),
      example("The quarterly report is attached, please review section three before Friday's "
              "meeting!!"),
      example("sounds good to me", "dinner at 8?"),
      example("sounds good to me", "movie at 9?"),
      example("Sounds good to me", "dinner at 8?"),
      example("A completely different message about the garden and the tomatoes growing there."),
  };
  const DedupeResult result = remove_duplicates(examples);
  // Index 1 differs from 0 in case and spacing, and index 5 from 3 in case, so both are exact
  // duplicates. Index 2 differs in its final punctuation and is the near one. Indexes 3 and 4 have
  // the same completion but answer different questions, so both stay.
  EXPECT_EQ(result.kept, (std::vector<size_t>{0, 3, 4, 6}));
  EXPECT_EQ(result.exact, 2u);
  EXPECT_EQ(result.near, 1u);
}

TEST(Dedupe, SimHashIsCloseForSmallEditsAndFarForDifferentTexts) {
  const std::string a =
      "we should meet next week to talk about the plans for the summer trip to the coast";
  const std::string b =
      "we should meet next week to talk about the plans for the summer trip to the coast!";
  const std::string c =
      "my grandmother's recipe needs two eggs, flour, and a lot of patience in the oven";
  // The number of set bits in the XOR is the number of hash bits that differ. A distance equal to
  // the limit still counts as near.
  EXPECT_LE(std::popcount(simhash(a) ^ simhash(b)), kNearDuplicateMaxDistance);
  EXPECT_GT(std::popcount(simhash(a) ^ simhash(c)), kNearDuplicateMaxDistance);
}

TEST(StyleProfile, MeasuresLengthCasingPunctuationEmojiGreetingsSignOffsAndPhrases) {
  const std::vector<std::string> texts = {
      "hey, sounds good to me \xF0\x9F\x98\x82",
      "hey are you free later?",
      "hey sounds good to me, see you there",
      "sounds good to me.\nthanks",
      "Running late, sorry!\nthanks",
  };
  const StyleProfile p = build_style_profile(texts);
  // Four of the five texts start in lower case and have no capitals, hence 0.8. The question mark,
  // the exclamation mark and the emoji each occur in one text, hence 0.2. "hey" opens three texts,
  // with or without a comma, and "thanks" is the last line of two.
  EXPECT_EQ(p.samples, 5u);
  EXPECT_NEAR(p.lowercase_start_share, 0.8, 1e-9);
  EXPECT_NEAR(p.all_lowercase_share, 0.8, 1e-9);
  EXPECT_NEAR(p.question_share, 0.2, 1e-9);
  EXPECT_NEAR(p.exclamation_share, 0.2, 1e-9);
  EXPECT_NEAR(p.emoji_share, 0.2, 1e-9);
  ASSERT_FALSE(p.top_emoji.empty());
  EXPECT_EQ(p.top_emoji[0].first, "\xF0\x9F\x98\x82");
  ASSERT_FALSE(p.greetings.empty());
  EXPECT_EQ(p.greetings[0], (std::pair<std::string, size_t>{"hey", 3}));
  ASSERT_FALSE(p.sign_offs.empty());
  EXPECT_EQ(p.sign_offs[0], (std::pair<std::string, size_t>{"thanks", 2}));
  ASSERT_FALSE(p.phrases.empty());
  // The longer "sounds good to me" also occurs three times, but the two-word phrase must rank
  // first.
  EXPECT_EQ(p.phrases[0].first, "sounds good");
  const auto summary = style_profile_summary(p);
  EXPECT_GE(summary.size(), 5u);
  EXPECT_EQ(style_profile_summary(StyleProfile{}),
            std::vector<std::string>{"Not enough writing yet to describe your style."});
}

TEST(StyleProfile, PhrasesAreOnesThePersonWrites) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string absent;  // a fragment that must not be reported
  };
  // Each text is repeated four times, so the unwanted fragment is as frequent as the phrases that
  // may be reported, and frequency alone cannot keep it out.
  const std::vector<Case> cases = {
      {"ends in a function word", std::vector<std::string>(4, "btw i think the plan works"),
       "btw i"},
      {"spans a sentence end",
       std::vector<std::string>(4, "busy all day long. week was fine though"), "day long week"},
      {"spans a line break", std::vector<std::string>(4, "see you soon\nreally soon now"),
       "soon really"},
  };
  for (const auto& c : cases) {
    const StyleProfile p = build_style_profile(c.texts);
    ASSERT_FALSE(p.phrases.empty()) << c.name;
    for (const auto& [phrase, count] : p.phrases) EXPECT_NE(phrase, c.absent) << c.name;
  }
}

TEST(StyleProfile, NeverCountsRedactionMarksAsPhrases) {
  // With the brackets dropped, the marks would read as the words "email" and "phone" and join the
  // phrases around them.
  const std::vector<std::string> texts(4, "email me at [email] or call [phone] please");
  const StyleProfile p = build_style_profile(texts);
  for (const auto& [phrase, count] : p.phrases) {
    EXPECT_EQ(phrase.find("email me at email"), std::string::npos) << phrase;
    EXPECT_EQ(phrase.find("phone"), std::string::npos) << phrase;
  }
}

TEST(Curation, CountsAddUpAndEventsComeInOrder) {
  std::vector<StoredItem> items = {
      message(1, "a", 0, false, "what time is dinner tonight?"),
      message(2, "a", 1, true, "around eight, at the usual place"),
      message(3, "a", 2, false, "great"),
      message(4, "a", 3, true, "ok"),  // too short
      message(5, "a", 4, false, "can you send me the address?"),
      message(6, "a", 5, true,
              "it's 12 Baker Street, email me at me@example.com if lost"),  // redacted
      message(7, "a", 6, false, "and your card?"),
      message(8, "a", 7, true, "sure it is 4111 1111 1111 1111 ok"),  // excluded
      message(9, "a", 8, false, "Laughed at \xE2\x80\x9Cok\xE2\x80\x9D"),
      message(10, "a", 9, true, "Loved \xE2\x80\x9Cgreat\xE2\x80\x9D"),  // reaction
      note(11, "/n1.md", "A note about the garden and the roses I planted this spring."),
      note(12, "/n2.md",
           "A note about the garden and the roses I planted this spring."),  // duplicate
  };
  std::vector<std::string> events;
  auto result = curate_items(items, [&](std::string_view event, nlohmann::ordered_json data) {
    events.push_back(std::string(event) + " " + data.dump());
    return Status(Ok{});
  });
  ASSERT_TRUE(result.ok()) << result.error().message;
  const CurationCounts& c = result->counts;
  // The seven examples come from items 2, 4, 6, 8, 10, 11 and 12. Note 12 is the duplicate, 4 and
  // the reaction in 10 are dropped as short, and 8 is excluded, which leaves 2, 6 and 11: 7 = 3 +
  // 1 + 2 + 1. A redacted example is still output, so redactions have no place in this sum.
  EXPECT_EQ(c.input_conversations, 7u);
  EXPECT_EQ(c.dropped_duplicate, 1u);
  EXPECT_EQ(c.dropped_short, 2u);
  EXPECT_EQ(c.excluded_sensitive, 1u);
  EXPECT_EQ(c.redacted_severe, 2u);
  EXPECT_EQ(c.output_completions, 3u);
  EXPECT_EQ(c.input_conversations,
            c.output_completions + c.dropped_duplicate + c.dropped_short + c.excluded_sensitive);
  ASSERT_EQ(events.size(), 4u);
  // The prefixes can be compared as text because `ordered_json` writes its keys in the order they
  // were inserted.
  EXPECT_TRUE(events[0].starts_with("dedupe_completed {\"removed\":1"));
  EXPECT_TRUE(events[1].starts_with("quality_filter {\"filtered\":2"));
  EXPECT_TRUE(events[2].starts_with("pii_filter {\"filtered\":2"));
  EXPECT_TRUE(events[3].starts_with("style_profile_built"));
  bool redacted_seen = false;
  for (const auto& e : result->examples) {
    EXPECT_EQ(e.completion.find("me@example.com"), std::string::npos);
    EXPECT_EQ(e.completion.find("4111"), std::string::npos);
    for (const auto& turn : e.context) EXPECT_FALSE(turn.author.has_value());
    redacted_seen = redacted_seen || e.completion == "it's [address], email me at [email] if lost";
  }
  EXPECT_TRUE(redacted_seen);
  const auto data = curate_completed_data(*result);
  EXPECT_EQ(data["output_completions"], 3);
  EXPECT_TRUE(data["style_profile_summary"].is_array());
}

TEST(Curation, AFailingEventStopsIt) {
  const std::vector<StoredItem> items = {note(1, "/n.md", "some words to read here")};
  auto result = curate_items(items, [](std::string_view event, const nlohmann::ordered_json&) {
    // The first stage is accepted and the second event fails, so the error must come back from the
    // middle of the work with its message unchanged.
    if (event == "quality_filter") return Status(Error::internal("disk full"));
    return Status(Ok{});
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "disk full");
}

}  // namespace
}  // namespace qnl::backend
