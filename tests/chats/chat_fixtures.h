// Chat exports as the apps write them, small enough to read here. The same invented chat in
// each form: Bob Example and Ann Example on New Year's Eve.
#pragma once

#include <string>

namespace qnl::testing {

// U+200E, which the iPhone app puts before generated texts and attachment lines, and U+202F,
// which newer versions put between the time and AM/PM.
#define QNL_LRM "\xE2\x80\x8E"
#define QNL_NNBSP "\xE2\x80\xAF"

// Android, en_GB: day first, 24-hour, " - " after the time, CRLF as some copies have.
inline const std::string kAndroidEnGb =
    "31/12/2022, 22:15 - Messages and calls are end-to-end encrypted. No one outside of this "
    "chat, not even WhatsApp, can read or listen to them. Tap to learn more.\r\n"
    "31/12/2022, 22:15 - Bob Example: Happy new year!\r\n"
    "31/12/2022, 22:16 - Ann Example: You too!\r\n"
    "See you tomorrow?\r\n"
    "01/01/2023, 09:02 - Bob Example: <Media omitted>\r\n"
    "01/01/2023, 09:03 - Bob Example: This message was deleted\r\n"
    "01/01/2023, 09:05 - Ann Example: IMG-20230101-WA0001.jpg (file attached)\r\n"
    "The view from here\r\n"
    "13/01/2023, 18:40 - Ann Example: Running late <This message was edited>\r\n";

// iPhone, en_US: month first, 12-hour with U+202F before AM/PM, bracketed, marks before
// generated texts and attachment lines.
inline const std::string kIphoneEnUs =
    "[12/31/22, 10:15:03" QNL_NNBSP "PM] Bob Example: " QNL_LRM
    "Messages and calls are end-to-end encrypted. No one outside of this chat, not even "
    "WhatsApp, can read or listen to them.\n"
    "[12/31/22, 10:15:09" QNL_NNBSP
    "PM] Bob Example: Happy new year!\n"
    "[12/31/22, 10:16:41" QNL_NNBSP
    "PM] Ann Example: You too!\n"
    "See you tomorrow?\n" QNL_LRM "[1/1/23, 9:02:10" QNL_NNBSP "AM] Bob Example: " QNL_LRM
    "image omitted\n" QNL_LRM "[1/1/23, 9:05:30" QNL_NNBSP "AM] Ann Example: " QNL_LRM
    "<attached: 00000012-PHOTO-2023-01-01-09-05-30.jpg>\n"
    "[1/1/23, 9:05:31" QNL_NNBSP
    "AM] Ann Example: The view from here\n"
    "[1/13/23, 6:40:00" QNL_NNBSP "PM] Ann Example: Running late\n";

// Telegram Desktop, one chat: service messages, a text as a list of entities, a photo
// without text and a forwarded message.
inline const std::string kTelegramChat = R"({
 "name": "Bob Example",
 "type": "personal_chat",
 "id": 4815162342,
 "messages": [
  {
   "id": 101,
   "type": "service",
   "date": "2023-01-05T10:14:00",
   "date_unixtime": "1672913640",
   "actor": "Ann Example",
   "actor_id": "user1000",
   "action": "phone_call",
   "text": "",
   "text_entities": []
  },
  {
   "id": 102,
   "type": "message",
   "date": "2023-01-05T10:15:00",
   "date_unixtime": "1672913700",
   "from": "Bob Example",
   "from_id": "user4815162342",
   "text": "Did you see the pictures?",
   "text_entities": [{"type": "plain", "text": "Did you see the pictures?"}]
  },
  {
   "id": 103,
   "type": "message",
   "date": "2023-01-05T10:16:30",
   "date_unixtime": "1672913790",
   "from": "Ann Example",
   "from_id": "user1000",
   "reply_to_message_id": 102,
   "text": ["Yes, ", {"type": "bold", "text": "loved"}, " the one at ", {"type": "link", "text": "https://example.com/p/1"}],
   "text_entities": [
    {"type": "plain", "text": "Yes, "}, {"type": "bold", "text": "loved"},
    {"type": "plain", "text": " the one at "}, {"type": "link", "text": "https://example.com/p/1"}
   ]
  },
  {
   "id": 104,
   "type": "message",
   "date": "2023-01-05T10:17:00",
   "date_unixtime": "1672913820",
   "from": "Bob Example",
   "from_id": "user4815162342",
   "photo": "photos/photo_1@05-01-2023_10-17-00.jpg",
   "width": 1280,
   "height": 960,
   "text": "",
   "text_entities": []
  },
  {
   "id": 105,
   "type": "message",
   "date": "2023-01-05T10:18:00",
   "date_unixtime": "1672913880",
   "from": "Ann Example",
   "from_id": "user1000",
   "forwarded_from": "Some Channel",
   "text": "A forwarded post",
   "text_entities": [{"type": "plain", "text": "A forwarded post"}]
  }
 ]
})";

// Telegram Desktop, the whole account: chats and left chats, Saved Messages without a name,
// a message with no date_unixtime (older exports), a deleted account with no name.
inline const std::string kTelegramAccount = R"({
 "about": "Here is the data you requested.",
 "personal_information": {"user_id": 1000, "first_name": "Ann", "last_name": "Example"},
 "contacts": {"about": "contacts", "list": [{"first_name": "Bob", "phone_number": "+1 555 0100"}]},
 "chats": {
  "about": "This page lists all chats from this export.",
  "list": [
   {
    "type": "saved_messages",
    "id": 1000,
    "messages": [
     {"id": 1, "type": "message", "date": "2023-02-01T08:00:00", "date_unixtime": "1675238400",
      "from": "Ann Example", "from_id": "user1000", "text": "Buy milk"}
    ]
   },
   {
    "name": "Climbing club",
    "type": "private_supergroup",
    "id": 77,
    "messages": [
     {"id": 10, "type": "service", "date": "2023-02-02T18:00:00", "date_unixtime": "1675360800",
      "actor": "Carol", "actor_id": "user3", "action": "invite_members", "members": ["Ann Example"], "text": ""},
     {"id": 11, "type": "message", "date": "2023-02-02T18:01:00", "date_unixtime": "1675360860",
      "from": "Carol", "from_id": "user3", "text": "Welcome Ann!"},
     {"id": 12, "type": "message", "date": "2023-02-02T18:02:00",
      "from": "Ann Example", "from_id": "user1000", "text": [{"type": "mention", "text": "@carol"}, " thanks!"]},
     {"id": 13, "type": "message", "date": "2023-02-02T18:03:00", "date_unixtime": "1675360980",
      "from": null, "from_id": "user4", "text": "hi all"}
    ]
   }
  ]
 },
 "left_chats": {
  "about": "chats you left",
  "list": [
   {"name": "Old group", "type": "private_group", "id": 5, "messages": [
     {"id": 1, "type": "message", "date": "2020-01-01T12:00:00", "date_unixtime": "1577880000",
      "from": "Ann Example", "from_id": "user1000", "text": "bye"}]}
  ]
 }
})";

}  // namespace qnl::testing
