/*
 * Makes up the messages, notes, mails and WhatsApp chat of one person by filling sentence patterns
 * from fixed word banks. make_demo_writing runs a single Rng through fill and reply, so each draw
 * decides what the later ones give: one more draw, or a longer bank, can change everything after
 * it for the same seed. New kinds of writing therefore belong at the end. One clock, `now`, also
 * runs through all the parts and moves forward, so the mails are dated after the messages and the
 * WhatsApp chat comes last.
 */
#include "demo_writing.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace qnl::demo {
namespace {

// splitmix64: small, seedable, the same on every platform.
class Rng {
 public:
  // Any seed will do, zero too, since next() adds a constant before it mixes.
  explicit Rng(uint64_t seed) : state_(seed) {}
  // The state moves on by a fixed odd step and the result is a scrambled copy of it. The
  // arithmetic is unsigned, so overflow wraps around as intended, and the state runs through all
  // 64-bit values before it repeats.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number from 0 to n - 1. `n` must not be zero, so the lists drawn from must not be empty. The
  // remainder favours low numbers slightly, which does not show at these small sizes.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // chance(30) is true for the draws 0 to 29 out of 0 to 99. It uses up one draw whatever the
  // answer.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  // Returns a reference into `list`. For a Bank written in place it is good just until the end of
  // the full expression, which is why callers turn it into a string at once.
  template <typename List>
  const auto& pick(const List& list) {
    return list[below(std::size(list))];
  }
  // `n` different entries of `list` (all of them when it is shorter), in random order.
  std::vector<std::string_view> distinct(const std::vector<std::string_view>& list, size_t n) {
    std::vector<std::string_view> shuffled = list;
    // The front part of a Fisher-Yates shuffle: step i swaps in one of the entries from i on, so
    // none comes twice. Taking 3 of 12 draws from 12, then 11, then 10 entries.
    for (size_t i = 0; i < shuffled.size() && i < n; ++i)
      std::swap(shuffled[i], shuffled[i + below(shuffled.size() - i)]);
    shuffled.resize(std::min(n, shuffled.size()));
    return shuffled;
  }

 private:
  // A copy of the generator would repeat the same numbers, so helpers take it by reference.
  uint64_t state_;
};

using Bank = std::vector<std::string_view>;

// The words for each {slot} name used in the patterns. Built on the first call and kept, so the
// views handed out stay valid.
const std::map<std::string_view, Bank>& slots() {
  static const std::map<std::string_view, Bank> kSlots = {
      {"day",
       {"tomorrow", "tonight", "on friday", "saturday", "sunday morning", "next week",
        "on tuesday"}},
      {"time", {"6", "half 7", "8ish", "after work", "around noon", "7"}},
      {"thing",
       {"snacks", "the rope", "a bottle of wine", "the good chocolate", "my speaker", "bread"}},
      {"place", {"thai", "ramen", "greek", "fish and chips", "dumpling"}},
      {"project", {"harbour park", "school garden", "library courtyard", "river walk"}},
      {"activity", {"coffee", "the market", "a swim", "a walk on the pier", "climbing"}},
      {"holiday", {"christmas", "easter", "midsummer"}},
      {"plant", {"the sea kale", "the grasses", "the birches", "the lavender", "the tomatoes"}},
      {"name", {"jonas", "priya", "sam", "ines", "dad"}},
  };
  return kSlots;
}

// Replaces each {slot} with a pick from its bank.
std::string fill(std::string_view pattern, Rng& rng) {
  // Each brace must be closed and must name a bank in slots(), because the result of the lookup is
  // used directly. The chosen words are added as they are and not searched for further slots.
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      // In "climbing {day}?" the braces are at 9 and 13, so the name is the 3 characters from 10.
      // Setting `i` to 13 lets the loop go on with the question mark.
      const size_t end = pattern.find('}', i);
      const auto bank = slots().find(pattern.substr(i + 1, end - i - 1));
      out += bank->second[rng.below(bank->second.size())];
      i = end;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Questions and answers are drawn separately, so any reply can follow any ask of its topic and new
// entries should fit them all.
struct Topic {
  Bank asks;     // what a friend writes
  Bank replies;  // the core of her answer
};

// Contacts refer to topics by position, 0 to 5, so add new ones at the end: one put in the middle
// would shift what people talk about.
const std::vector<Topic>& topics() {
  static const std::vector<Topic> kTopics = {
      {{"want to grab dinner {day}?", "pizza or tacos tonight?", "what are you cooking?",
        "have you tried the new {place} place?", "hungry?"},
       {"i could do tacos if we go early", "pizza, always pizza, you know me",
        "i'm making that lentil soup again", "not yet but i keep walking past it",
        "only if we sit outside", "i already ate but i'll come for a drink",
        "yes please, i skipped lunch again", "let's do {place}, i've been craving it all week"}},
      {{"are you free {day}?", "still on for {activity} {day}?", "what time works for you?",
        "plans this weekend?"},
       {"{day} works, maybe around {time}", "yes! i'll bring {thing}",
        "i might be late, the site visit runs long", "can we push it to {time}",
        "nothing planned, just the garden and a nap", "definitely, i need it",
        "i'm around from {time}, text me when you leave"}},
      {{"how's the {project} project going?", "did the client like the drawings?",
        "are you still at the office?", "how was the council meeting?"},
       {"slowly. the planting plan is finally done", "they loved the benches, hated the paving",
        "still here, redoing the grading for the third time",
        "the council wants another revision, of course",
        "good actually, they signed off on {plant}", "long. so many opinions about one path",
        "we're on site next week, fingers crossed for dry weather"}},
      {{"climbing {day}?", "did you send the green route?", "wall or boulders this week?"},
       {"my fingers are still wrecked from tuesday", "yes!! finally, third try",
        "only if we do the easy wall first", "boulders, i want to work on that overhang",
        "i'm in, i'll bring {thing}"}},
      {{"did you call your grandmother?", "how is the garden?",
        "are you coming home for {holiday}?", "did the parcel arrive?"},
       {"i called her sunday, she sounded really good", "{plant} are out of control, send help",
        "i'll be there on the friday train", "it did, thank you! the scarf is perfect",
        "the garden is a jungle but a happy one"}},
      {{"how are you doing?", "you ok?", "long day?", "how was your week?"},
       {"honestly pretty tired but good", "better now, the walk helped",
        "long day, long week, long month", "good! the sun finally came out",
        "a bit all over the place but fine", "tired but the project is moving"}},
  };
  return kTopics;
}

// The empty entries are there for their weight: 3 of 12, so a quarter of the replies start without
// an opener.
const Bank kOpeners = {"yeah", "ha",  "honestly", "ok so", "oh", "yes",
                       "hmm",  "omg", "aw",       "",      "",   ""};
// reply adds these without calling fill, so a {slot} here would show up as written.
const Bank kAsides = {"the ferry was late again",
                      "i finally fixed my bike",
                      "sam says hi",
                      "it's pouring here",
                      "i found a new bakery on harbour street",
                      "my plants survived the storm",
                      "i still owe you for the tickets",
                      "the cat knocked over my coffee"};
// Added right after the text, so an entry that needs a space in front carries its own.
const Bank kEndings = {"", "", "!", " :)", ".", " x", " haha", "!!", " 🌿"};

struct Contact {
  std::string_view chat;
  std::string_view handle;
  // Positions in topics(), each as likely as the next. They must stay below the number of topics
  // there.
  std::vector<size_t> topics;  // what this person talks about with her
};

// The last entry has a second role: make_demo_writing takes it with back() for the WhatsApp chat,
// so new people go before it.
const std::vector<Contact> kContacts = {
    {"jonas", "+15550101", {0, 1, 3, 5}}, {"priya", "+15550102", {0, 1, 2, 5}},
    {"dad", "+15550103", {4, 5}},         {"sam", "+15550104", {1, 3, 0}},
    {"ines", "+15550105", {2, 1, 5}},
};

// Puts together an opener, a core sentence, sometimes an aside, and an ending, for example "ok so,
// pizza, always pizza, you know me, btw sam says hi!". An empty opener skips the comma draw, so
// replies differ in how many numbers they use.
std::string reply(const Topic& topic, Rng& rng) {
  std::string text;
  const auto& opener = rng.pick(kOpeners);
  if (!opener.empty()) text += std::string(opener) + (rng.chance(30) ? ", " : " ");
  text += fill(rng.pick(topic.replies), rng);
  if (rng.chance(25))
    text += std::string(rng.chance(50) ? ". also " : ", btw ") + std::string(rng.pick(kAsides));
  text += rng.pick(kEndings);
  return text;
}

// A note takes 3 to 7 different sentences, so with fewer than 7 entries here some notes would come
// out shorter than drawn.
const Bank kNoteSentences = {
    "Ideas for {project}: fewer lawns, more meadow, a bench where the light lands at four.",
    "Remember to ask the nursery about {plant} before the end of the month.",
    "Walked the river path this morning. The tide was out and everything smelled of salt.",
    "Things that make a place feel kind: shade, somewhere to sit, water you can touch.",
    "The site slopes more than the survey says. Check the levels again on tuesday.",
    "Dad says the orchard needs pruning in february, not march.",
    "Climbing goals: the green route, the overhang, not being scared of the top wall.",
    "Soup list: lentil, leek and potato, the red one from priya.",
    "Read about rain gardens. Could work in the school courtyard, if the council agrees.",
    "I want to draw more by hand this year, even when the software is faster.",
    "Note to self: say no to the third revision unless they pay for it.",
    "The best part of the week was coffee on the pier with jonas.",
};

const Bank kMailSentences = {
    "Thank you for the meeting on {day}; I have attached the revised drawings.",
    "The planting plan now keeps {plant} along the northern edge, as we discussed.",
    "Could we move the site visit to {day}? The contractor is not available earlier.",
    "I have checked the levels again and the path will need a small ramp near the gate.",
    "Please let me know if the council needs anything further from us before the deadline.",
    "The cost estimate is slightly higher than planned, mostly because of the paving.",
    "I would be happy to present the scheme to the parents at the school garden evening.",
    "I am out of the office on friday but will reply to any questions on monday.",
};

// Changes just a first letter from a to z; an empty text or any other start comes back unchanged.
// Needed where a slot word opens a title, as "harbour park" becomes "Harbour park".
std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

// The counts of the other writing follow from `exchanges`, each with one added so that small
// values still give something. 900 exchanges make 46 notes, 37 mails, 23 client mails and 91
// WhatsApp question and answer pairs.
DemoWriting make_demo_writing(uint64_t seed, size_t exchanges) {
  Rng rng(seed);
  DemoWriting out;
  int64_t now = 1'704'067'200;  // 2024-01-01 UTC
  for (size_t i = 0; i < exchanges; ++i) {
    const Contact& contact = kContacts[rng.below(kContacts.size())];
    const Topic& topic = topics()[contact.topics[rng.below(contact.topics.size())]];
    // The next exchange starts 1 to 30 hours later, and the answer below follows after 30 to 629
    // seconds, so the messages are in time order as they are added.
    now += 3600 * static_cast<int64_t>(1 + rng.below(30));
    out.messages.push_back({std::string(contact.chat), std::string(contact.handle),
                            fill(rng.pick(topic.asks), rng), false, now});
    now += 30 + static_cast<int64_t>(rng.below(600));
    out.messages.push_back(
        {std::string(contact.chat), std::string(contact.handle), reply(topic, rng), true, now});
    // About one exchange in five gets a second message from her, 20 to 139 seconds later. It is
    // drawn afresh from the same topic, so it may repeat the first.
    if (rng.chance(20)) {
      now += 20 + static_cast<int64_t>(rng.below(120));
      out.messages.push_back(
          {std::string(contact.chat), std::string(contact.handle), reply(topic, rng), true, now});
    }
  }
  for (size_t i = 0; i < exchanges / 20 + 1; ++i) {
    std::string text =
        "# " +
        capitalised(fill(rng.pick(Bank{"{project}", "notes", "garden", "week", "ideas"}), rng)) +
        "\n\n";
    for (const auto sentence : rng.distinct(kNoteSentences, 3 + rng.below(5))) {
      text += fill(sentence, rng);
      text += rng.chance(40) ? "\n\n" : " ";
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    // The loop above removed the space or blank line left by the last sentence, so the file ends
    // in exactly one newline.
    text += '\n';
    // Every third note goes to Documents, while the numbering runs across both folders:
    // Notes/note-1.md, Notes/note-2.md, Documents/note-3.md.
    const char* folder = i % 3 == 2 ? "Documents/" : "Notes/";
    out.notes.push_back({std::string(folder) + "note-" + std::to_string(i + 1) + ".md", text});
  }
  for (size_t i = 0; i < exchanges / 25 + 1; ++i) {
    const std::string project = fill("{project}", rng);
    const std::string to =
        std::string(rng.pick(Bank{"Lena Voss", "Tom Adair", "Ada Okafor", "Jon Berg"}));
    // Greets by first name, the part before the first space: "Lena Voss" gives "Hello Lena,".
    std::string body = "Hello " + to.substr(0, to.find(' ')) + ",\n\n";
    for (const auto sentence : rng.distinct(kMailSentences, 2 + rng.below(3))) {
      body += capitalised(fill(sentence, rng)) + " ";
    }
    // Drops the space after the last sentence. The body holds at least the greeting, so there is a
    // character to remove.
    body.pop_back();
    body += "\n\nBest wishes,\nMaren";
    // Mails are one day apart, the first a day after the last message.
    now += 86400;
    out.mails.push_back({to,
                         capitalised(project) + " — " +
                             std::string(rng.pick(Bank{"revised drawings", "site visit",
                                                       "planting plan", "next steps"})),
                         body, now});
  }
  // Drawn after everything above, so that the older writing stays the same for a seed.
  for (size_t i = 0; i < exchanges / 40 + 1; ++i) {
    const std::string to = std::string(rng.pick(Bank{"Lena Voss", "Tom Adair", "Ada Okafor"}));
    std::string body = "Hi " + to.substr(0, to.find(' ')) + ",\n\n";
    for (const auto sentence : rng.distinct(kMailSentences, 2 + rng.below(3))) {
      body += capitalised(fill(sentence, rng)) + " ";
    }
    body.pop_back();
    body += "\n\nThanks,\nMaren";
    now += 86400;
    out.client_mails.push_back(
        {to,
         capitalised(fill("{project}", rng)) + " — " +
             std::string(rng.pick(Bank{"follow-up", "schedule", "materials", "handover"})),
         body, now});
  }
  // The chat with Ines, later still: her topics, a friend's question and Maren's answer.
  const Contact& ines = kContacts.back();
  for (size_t i = 0; i < exchanges / 10 + 1; ++i) {
    const Topic& topic = topics()[ines.topics[rng.below(ines.topics.size())]];
    now += 3600 * static_cast<int64_t>(2 + rng.below(40));
    // The handle stays empty because whatsapp_export reads just the time, the sender flag and the
    // text.
    out.whatsapp.push_back({"whatsapp-ines", "", fill(rng.pick(topic.asks), rng), false, now});
    // The answer comes 60 to 959 seconds later. With at least a full minute between them, the two
    // get different stamps in the export, which shows no seconds.
    now += 60 + static_cast<int64_t>(rng.below(900));
    out.whatsapp.push_back({"whatsapp-ines", "", reply(topic, rng), true, now});
  }
  return out;
}

}  // namespace qnl::demo
