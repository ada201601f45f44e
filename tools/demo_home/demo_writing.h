// The writing of one invented person, Maren Holt, a landscape architect in a harbour town:
// her text conversations, notes and sent mail, made from phrase banks by a seeded generator,
// so that the same seed always gives the same home.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qnl::demo {

// One text message of a conversation.
struct DemoMessage {
  std::string chat;    // conversation identifier
  std::string handle;  // the other person's number
  std::string text;
  bool from_me = false;
  int64_t unix_seconds = 0;
};

struct DemoNote {
  std::string path;  // relative to the home folder, e.g. "Notes/harbour-park.md"
  std::string text;
};

struct DemoMail {
  std::string to;
  std::string subject;
  std::string body;
  int64_t unix_seconds = 0;
};

struct DemoWriting {
  std::vector<DemoMessage> messages;
  std::vector<DemoNote> notes;
  std::vector<DemoMail> mails;         // sent from a Mac's Mail
  std::vector<DemoMail> client_mails;  // sent later from a Linux mail client
  // A later chat with one friend on another messenger, as its export names the senders.
  std::vector<DemoMessage> whatsapp;
};

// The names a WhatsApp export of `writing.whatsapp` gives its two senders.
inline constexpr const char* kDemoPersonName = "Maren Holt";
inline constexpr const char* kDemoWhatsAppFriend = "Ines Park";

// About `exchanges` conversation turns answered by her, a note per 20 of them, a mail per 25,
// a later mail per 40 and a later chat turn per 10; deterministic for a seed.
DemoWriting make_demo_writing(uint64_t seed, size_t exchanges);

}  // namespace qnl::demo
