// Chat exports as the apps write them, for the Chats card: WhatsApp's "Export chat" text in
// its Android form (day first, 24-hour) and its iPhone form (month first, 12-hour, the
// invisible marks), and a Telegram Desktop result.json with a text as a list of entities.
const LRM = "\u200e";
const NNBSP = "\u202f";

/** Android, en_GB: Ann Example and Bob Example; 3 messages of Ann, 2 of Bob, media and system lines. */
export const WHATSAPP_ANDROID =
  "31/12/2022, 22:15 - Messages and calls are end-to-end encrypted. No one outside of this chat, not even WhatsApp, can read or listen to them. Tap to learn more.\r\n" +
  "31/12/2022, 22:15 - Bob Example: Happy new year!\r\n" +
  "31/12/2022, 22:16 - Ann Example: You too!\r\nSee you tomorrow?\r\n" +
  "01/01/2023, 09:02 - Bob Example: <Media omitted>\r\n" +
  "01/01/2023, 09:04 - Bob Example: Noon at the bridge?\r\n" +
  "01/01/2023, 09:05 - Ann Example: Yes, noon works\r\n" +
  "13/01/2023, 18:40 - Ann Example: Running late\r\n";

/** iPhone, en_US: Ann Example and Cara Lind; 2 messages of Ann, 1 of Cara. */
export const WHATSAPP_IPHONE =
  `[1/2/23, 8:15:03${NNBSP}PM] Cara Lind: ${LRM}Messages and calls are end-to-end encrypted. No one outside of this chat, not even WhatsApp, can read or listen to them.\n` +
  `[1/2/23, 8:15:09${NNBSP}PM] Cara Lind: Did the parcel arrive?\n` +
  `${LRM}[1/2/23, 8:16:00${NNBSP}PM] Cara Lind: ${LRM}image omitted\n` +
  `[1/2/23, 8:20:41${NNBSP}PM] Ann Example: It did, thank you!\n` +
  `[1/2/23, 8:21:00${NNBSP}PM] Ann Example: The blue one is lovely\n`;

/** Telegram Desktop, one chat with Dev Okafor: a service message, 2 messages of Ann, 1 of Dev. */
export const TELEGRAM_CHAT = JSON.stringify({
  name: "Dev Okafor",
  type: "personal_chat",
  id: 4815162342,
  messages: [
    { id: 1, type: "service", date: "2023-01-05T10:14:00", date_unixtime: "1672913640", actor: "Ann Example", actor_id: "user1000", action: "phone_call", text: "" },
    { id: 2, type: "message", date: "2023-01-05T10:15:00", date_unixtime: "1672913700", from: "Dev Okafor", from_id: "user4815162342", text: "Did you see the pictures?" },
    {
      id: 3,
      type: "message",
      date: "2023-01-05T10:16:30",
      date_unixtime: "1672913790",
      from: "Ann Example",
      from_id: "user1000",
      text: ["Yes, ", { type: "bold", text: "loved" }, " the one at ", { type: "link", text: "https://example.com/p/1" }],
    },
    { id: 4, type: "message", date: "2023-01-05T10:18:00", date_unixtime: "1672913880", from: "Ann Example", from_id: "user1000", text: "Send more" },
  ],
});
