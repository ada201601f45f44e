// inspect_chat_exports and ingest_chat_exports end to end: through the command bridge,
// against a recording backend, on exports written the way the apps write them.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <future>

#include "chat_fixtures.h"
#include "commands/command_bridge.h"
#include "messages_fixture.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::kNull;
using testing::MessagesDb;
using testing::RecordingServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::Text;

// What a command replied. When ok is false, value is either an object with "kind" and "message"
// or, for bad arguments, a bare string.
struct Answer {
  bool ok = false;
  OrderedJson value;
};

// Runs one command as the window would and waits for its reply. Runtime and bridge are new for
// each call, so nothing but the environment, the files and the recording server carries over from
// one call to the next. Tests that leave allow_document empty may read any path.
Answer call(std::string_view command, const OrderedJson& args,
            DocumentPathCheck allow_document = {}) {
  Runtime runtime;
  // Work the bridge hands over is run on the spot, on the thread that hands it over, so the test
  // needs no event loop.
  CommandBridge bridge(runtime, [](const std::function<void()>& run) { run(); });
  std::promise<Answer> answered;
  auto future = answered.get_future();
  const bool handled = bridge.handle(
      command, args,
      [&](bool ok, OrderedJson v) {
        // A promise takes one value: a second reply to the same command would throw here.
        answered.set_value({ok, std::move(v)});
      },
      std::move(allow_document));
  EXPECT_TRUE(handled) << command;
  // Waits for the reply while the bridge and the promise are still alive; the callback holds the
  // promise by reference, so returning earlier would leave it dangling.
  return future.get();
}

// A zip as the iPhone app shares it: the chat text beside its media.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& files) {
  int error = 0;
  // ZIP_TRUNCATE drops the content of an archive already at this path.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, bytes] : files) {
    // The last argument, 0, leaves the bytes with the caller. libzip does not copy them and reads
    // them only in zip_close, so `files` must stay unchanged until then. The loop binds by
    // reference for the same reason: a copy would be gone after each round.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
  }
  // The archive is written only now, so this is where disk errors show up.
  ASSERT_EQ(zip_close(archive), 0);
}

// Gives each test its own recording server, input folder and temporary folder, and points the
// environment at them. The commands find the backend, their scratch space and the time zone
// through those variables, so the tests pass none of them as arguments.
class ChatCommands : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path path = dir_.path() / name;
    testing::write_file(path, bytes);
    return path;
  }
  fs::path android_export() {
    return file("WhatsApp Chat with Bob Example.txt", testing::kAndroidEnGb);
  }
  // The photo is only the first four bytes of a JPEG. Nothing of it may turn up in the results,
  // which are expected to equal those of the plain Android text.
  fs::path iphone_zip() {
    fs::path path = dir_.path() / "WhatsApp Chat - Bob Example.zip";
    write_zip(path, {{"_chat.txt", testing::kIphoneEnUs},
                     {"00000012-PHOTO-2023-01-01-09-05-30.jpg", "\xFF\xD8\xFF\xE0"}});
    return path;
  }
  // One chat with a message in each direction. Both rows name the same handle, but the second is
  // marked as sent by the user, so it must count for the user and not for the handle's owner.
  fs::path chat_db() {
    fs::path path = dir_.path() / "copied from the Mac" / "chat.db";
    MessagesDb db(path);
    const int64_t carol = db.add_handle(Text{"+15550100"});
    const int64_t chat = db.add_chat(Text{"+15550100"}, kNull);
    db.add_message(
        {1, Text{"Are you coming?"}, kNull, int64_t{0}, int64_t{700000000000000000}, carol});
    db.add_message({2, Text{"On my way"}, kNull, int64_t{1}, int64_t{700000060000000000}, carol});
    db.join(chat, 1);
    db.join(chat, 2);
    return path;
  }

  // The order of the members matters: the environment entries below read server_ and tmp_ when
  // they are built, so those two have to be declared first. They are also destroyed last, after
  // the variables that point at them.
  RecordingServer server_;
  TempDir dir_;
  TempDir tmp_;
  ScopedEnv api_env_{"QNL_API_URL", server_.url()};
  ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
  // A POSIX rule written out in full, so no zone database is needed: UTC in winter, one hour ahead
  // from the last Sunday of March to the last Sunday of October. The winter times in these exports
  // therefore read the same in UTC.
  ScopedEnv tz_env_{"TZ", "GMT0BST,M3.5.0/1,M10.5.0"};
};

// A file that cannot be read gets an error of its own and does not fail the command: six of the
// ten paths are bad and the answer is still ok. Entries come back in the order of the paths, which
// the indices below depend on.
TEST_F(ChatCommands, InspectSaysWhatEachFileHolds) {
  const fs::path android = android_export();
  const fs::path zip = iphone_zip();
  const fs::path telegram = file("result.json", testing::kTelegramAccount);
  const fs::path db = chat_db();
  const fs::path notes = file("notes.txt", "Shopping list\n- milk\n");
  const fs::path media_zip = dir_.path() / "photos.zip";
  write_zip(media_zip, {{"a.jpg", "x"}, {"b.jpg", "y"}});
  const fs::path other_json = file("package.json", R"({"name":"x"})");
  const fs::path other_db = dir_.path() / "places.sqlite";
  {
    // A genuine SQLite database with a table of another application, so being SQLite is not enough
    // to pass for Messages.
    sqlite3* places = nullptr;
    ASSERT_EQ(sqlite3_open(other_db.c_str(), &places), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(places, "CREATE TABLE moz_places (url TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(places);
  }

  const Answer a =
      call("inspect_chat_exports", {{"paths",
                                     {android, zip, telegram, db, notes, media_zip, other_json,
                                      dir_.path() / "gone.txt", dir_.path(), other_db}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  const OrderedJson& files = a.value.at("files");
  ASSERT_EQ(files.size(), 10U);
  // The Android text and the iPhone zip hold the same conversation, so both must end in this text:
  // 4 messages, 3 from Ann and 1 from Bob. "user_messages" is null because a WhatsApp export does
  // not say which participant is the user.
  const std::string bob_chat =
      R"("chats":[{"name":"Bob Example","messages":4,"participants":[{"name":"Ann Example",)"
      R"("messages":3},{"name":"Bob Example","messages":1}],"user_messages":null}],"error":null})";
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(files[0].dump(),
            R"({"path":")" + android.string() + R"(","format":"whatsapp",)" + bob_chat);
  EXPECT_EQ(files[1].dump(),
            R"({"path":")" + zip.string() + R"(","format":"whatsapp",)" + bob_chat);
  // Messages add up per chat, 1 + 1 + 1 = 3 for the club, and over the account, 1 + 3 + 1 = 5, the
  // number the account's ingest test expects.
  EXPECT_EQ(
      files[2].dump(),
      R"({"path":")" + telegram.string() +
          R"(","format":"telegram","chats":[)"
          R"({"name":"Saved Messages","messages":1,"participants":[{"name":"Ann Example","messages":1}],"user_messages":null},)"
          R"({"name":"Climbing club","messages":3,"participants":[{"name":"Ann Example","messages":1},)"
          R"({"name":"Carol","messages":1},{"name":"user4","messages":1}],"user_messages":null},)"
          R"({"name":"Old group","messages":1,"participants":[{"name":"Ann Example","messages":1}],"user_messages":null}],"error":null})");
  // Here the file itself marks the user's messages, so there is a number instead of null. The 2
  // messages are 1 from the participant and 1 from the user, who is not listed among the
  // participants.
  EXPECT_EQ(
      files[3].dump(),
      R"({"path":")" + db.string() +
          R"(","format":"imessage","chats":[{"name":"+15550100","messages":2,)"
          R"("participants":[{"name":"+15550100","messages":1}],"user_messages":1}],"error":null})");
  const std::string none =
      ": not a chat export (a WhatsApp .txt or .zip, a Telegram result.json or a Messages "
      "chat.db)";
  // `index` is the place in the list of paths above. The errors begin with the bare file name, not
  // the full path.
  struct Bad {
    size_t index;
    std::string error;
  } bad[] = {{4, "notes.txt" + none},
             {5, "photos.zip" + none},
             {6, "package.json" + none},
             {7, "gone.txt: No such file or directory"},
             {8, dir_.path().filename().string() + ": Is a directory"},
             {9, "places.sqlite" + none}};
  for (const auto& b : bad) {
    EXPECT_EQ(files[b.index].at("format"), nullptr) << b.error;
    EXPECT_EQ(files[b.index].at("chats"), OrderedJson::array()) << b.error;
    EXPECT_EQ(files[b.index].at("error"), b.error);
  }
  // Inspecting is local: the backend hears nothing.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::is_empty(tmp_.path()));  // the chat.db snapshot is gone again
}

// Three files of three kinds give three requests in the order of the paths, with 4 + 2 + 2 = 8
// items. All share the source id "chats"; the kind tells them apart.
TEST_F(ChatCommands, IngestPostsEachKindWithTheUserMarked) {
  const fs::path android = android_export();
  const fs::path telegram = file("result.json", testing::kTelegramChat);
  const fs::path db = chat_db();
  const Answer a =
      call("ingest_chat_exports",
           {{"userId", "u 1"}, {"paths", {android, telegram, db}}, {"me", "Ann Example"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"source":"chats","source_id":"chats","items_ingested":8})");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3U);
  // The space in the user id has to be percent-encoded, or it would break the request line.
  for (const auto& r : requests) EXPECT_EQ(r.path, "/v1/users/u%201/sources/items");

  const OrderedJson whatsapp = OrderedJson::parse(requests[0].body);
  EXPECT_EQ(whatsapp.at("kind"), "whatsapp");
  EXPECT_EQ(whatsapp.at("source_id"), "chats");
  ASSERT_EQ(whatsapp.at("items").size(), 4U);
  // A copy, so the id can be taken out for the comparison below without changing the parsed batch.
  // Only the id's prefix is fixed here; that it stays the same is checked at the end of the test.
  OrderedJson first = whatsapp["items"][0];
  EXPECT_TRUE(first.at("source_id").get<std::string>().starts_with("whatsapp:"));
  first.erase("source_id");
  EXPECT_EQ(first.dump(),
            R"({"author_identifier":"Bob Example","content":"Happy new year!","is_user":false,)"
            R"("metadata":{"chat_name":"Bob Example","timezone":"GMT0BST,M3.5.0/1,M10.5.0"},)"
            R"("source_type":"whatsapp","thread_id":"whatsapp:Bob Example",)"
            R"("timestamp":"2022-12-31T22:15:00+00:00"})");
  // The author of this message equals `me`, while the first item, from Bob, came out false.
  EXPECT_EQ(whatsapp["items"][1].at("is_user"), true);
  // A line without a date and sender of its own belongs to the message before it and is joined
  // with a newline.
  EXPECT_EQ(whatsapp["items"][1].at("content"), "You too!\nSee you tomorrow?");

  const OrderedJson tg = OrderedJson::parse(requests[1].body);
  EXPECT_EQ(tg.at("kind"), "telegram");
  ASSERT_EQ(tg.at("items").size(), 2U);
  // The id is made of the chat's and the message's own numbers. Unlike the WhatsApp item, this one
  // has no "timezone" in its metadata, and the link inside the message is flattened into the
  // content.
  EXPECT_EQ(tg["items"][1].dump(),
            R"({"author_identifier":"Ann Example","content":"Yes, loved the one at )"
            R"(https://example.com/p/1","is_user":true,"metadata":{"chat_name":"Bob Example"},)"
            R"("source_id":"telegram:4815162342:103","source_type":"telegram",)"
            R"("thread_id":"telegram:4815162342","timestamp":"2023-01-05T10:16:30+00:00"})");

  const OrderedJson imessage = OrderedJson::parse(requests[2].body);
  EXPECT_EQ(imessage.at("kind"), "imessage");
  ASSERT_EQ(imessage.at("items").size(), 2U);
  EXPECT_EQ(imessage["items"][1].at("is_user"), true);  // the file marks it, not `me`
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // Ids are stable: the same export again names the same items.
  ASSERT_TRUE(
      call("ingest_chat_exports", {{"userId", "u 1"}, {"paths", {android}}, {"me", "Ann Example"}})
          .ok);
  // Index 3 is the fourth request, after the three of the first call. The whole body must match,
  // so order and timestamps are as stable as the ids.
  EXPECT_EQ(server_.requests().at(3).body, requests[0].body);
}

// `me` is Bob this time, so the first message, which was someone else's in the Android test, is
// now the user's. The iPhone form also has seconds: 22:15:09 where the Android text gives
// 22:15:00.
TEST_F(ChatCommands, TheZipReadsLikeItsText) {
  const fs::path zip = iphone_zip();
  ASSERT_TRUE(
      call("ingest_chat_exports", {{"userId", "u"}, {"paths", {zip}}, {"me", "Bob Example"}}).ok);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  const OrderedJson batch = OrderedJson::parse(requests[0].body);
  ASSERT_EQ(batch.at("items").size(), 4U);
  EXPECT_EQ(batch["items"][0].at("timestamp"), "2022-12-31T22:15:09+00:00");
  EXPECT_EQ(batch["items"][0].at("is_user"), true);
  EXPECT_EQ(batch["items"][3].at("timestamp"), "2023-01-13T18:40:00+00:00");
}

// An account export: one thread per chat, left chats too, and a message that only has the
// exporting machine's wall-clock time read in this machine's zone.
TEST_F(ChatCommands, TelegramAccountExport) {
  const fs::path telegram = file("result.json", testing::kTelegramAccount);
  const Answer a =
      call("ingest_chat_exports", {{"userId", "u"}, {"paths", {telegram}}, {"me", "Ann Example"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.at("items_ingested"), 5);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1U);
  const OrderedJson items = OrderedJson::parse(requests[0].body).at("items");
  std::vector<std::string> threads;
  // The thread ids, in the order sent, show both the grouping by chat and that messages keep their
  // order.
  for (const auto& item : items) threads.push_back(item.at("thread_id"));
  EXPECT_EQ(threads, (std::vector<std::string>{"telegram:1000", "telegram:77", "telegram:77",
                                               "telegram:77", "telegram:5"}));
  // A February time, when the zone equals UTC, so the hour is unchanged. The zone used is recorded
  // with the item because the result depends on it.
  EXPECT_EQ(items[2].at("timestamp"), "2023-02-02T18:02:00+00:00");
  EXPECT_EQ(items[2].at("metadata").at("timezone"), "GMT0BST,M3.5.0/1,M10.5.0");
  EXPECT_EQ(items[2].at("is_user"), true);
  // A message of the same chat with an absolute time needs no zone and must not claim one.
  EXPECT_FALSE(items[1].at("metadata").contains("timezone"));
  EXPECT_EQ(items[3].at("author_identifier"), "user4");
}

// In the first three cases a good export stands ahead of the bad file, yet no request arrives: the
// files have to be read and accepted before the first batch is sent. One bad file refuses the
// whole ingest, where inspect would report it and go on.
TEST_F(ChatCommands, RefusalsPostNothing) {
  const fs::path android = android_export();
  const fs::path notes = file("notes.txt", "not a chat\n");
  const fs::path other_json = file("package.json", R"({"name":"x","dependencies":{}})");
  const fs::path text_zip = dir_.path() / "notes.zip";
  write_zip(text_zip, {{"notes.txt", "Shopping list\n"}});
  const std::string none =
      ": not a chat export (a WhatsApp .txt or .zip, a Telegram result.json or a Messages "
      "chat.db)";
  // The answer is an object when a file is at fault and a bare string when an argument is. The
  // truncated JSON is 31 bytes long, so the error at byte 32 points just past its end.
  struct Case {
    const char* name;
    std::string command;
    OrderedJson args;
    OrderedJson answer;
  } cases[] = {
      {"one file is no export",
       "ingest_chat_exports",
       {{"userId", "u"}, {"paths", {android, notes}}, {"me", "Ann"}},
       {{"kind", "read_error"},
        {"message",
         "notes.txt: not a chat export (a WhatsApp .txt or .zip, a Telegram result.json or a "
         "Messages chat.db)"}}},
      {"JSON of something else",
       "ingest_chat_exports",
       {{"userId", "u"}, {"paths", {android, other_json}}, {"me", "Ann"}},
       {{"kind", "read_error"}, {"message", "package.json" + none}}},
      {"a zip of a text that is no chat",
       "ingest_chat_exports",
       {{"userId", "u"}, {"paths", {android, text_zip}}, {"me", "Ann"}},
       {{"kind", "read_error"}, {"message", "notes.zip" + none}}},
      {"truncated JSON",
       "ingest_chat_exports",
       {{"userId", "u"},
        {"paths", {file("result.json", R"({"name":"Bob","messages":[{"id")")}},
        {"me", "Ann"}},
       {{"kind", "read_error"}, {"message", "result.json: malformed JSON at byte 32"}}},
      {"no me",
       "ingest_chat_exports",
       {{"userId", "u"}, {"paths", {android}}},
       "invalid args `me` for command `ingest_chat_exports`: missing required key me"},
      {"me not a string",
       "ingest_chat_exports",
       {{"userId", "u"}, {"paths", {android}}, {"me", 3}},
       "invalid args `me` for command `ingest_chat_exports`: expected a string"},
      {"paths not a list",
       "inspect_chat_exports",
       {{"paths", "a.txt"}},
       "invalid args `paths` for command `inspect_chat_exports`: expected an array of strings"},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, c.answer) << c.name;
  }
  // Checked once for all cases, as any request would still be in the record.
  EXPECT_TRUE(server_.requests().empty());
}

// In the window only what the file dialog returned is read, by both commands.
TEST_F(ChatCommands, OnlyPickedFilesAreRead) {
  const std::string picked = android_export().string();
  const std::string other = file("result.json", testing::kTelegramChat).string();
  // Takes the path by value, so the check does not depend on how long the bridge keeps it.
  const auto only_picked = [picked](const std::string& path) { return path == picked; };
  // The second file is a valid Telegram export, so only the check can refuse it. Even inspect,
  // which otherwise reports errors file by file, fails as a whole here. The message gives the full
  // path, unlike the errors about a file's content.
  for (const std::string command : {"inspect_chat_exports", "ingest_chat_exports"}) {
    const Answer a =
        call(command, {{"userId", "u"}, {"paths", {picked, other}}, {"me", "Ann"}}, only_picked);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.value, (OrderedJson{{"kind", "read_error"},
                                    {"message", other + ": not chosen in the file dialog"}}))
        << command;
  }
  EXPECT_TRUE(server_.requests().empty());
}

// 5001 messages are one more than a batch holds, so the second request carries the single one left
// over.
TEST_F(ChatCommands, BigExportsGoInSeveralBatches) {
  std::string text;
  for (int i = 0; i < 5001; ++i) {
    // Hours run from 10 to 19 and minutes from 10 to 59, so both have two digits without padding
    // and each line is a valid Android message. The times are not in ascending order, and the
    // count at the end shows that none is dropped for it.
    text += "1/1/23, " + std::to_string(10 + i % 10) + ":" + std::to_string(10 + i % 50) + " - " +
            (i % 2 ? "Ann" : "Bob") + ": message " + std::to_string(i) + "\n";
  }
  const fs::path big = file("WhatsApp Chat with Bob.txt", text);
  const Answer a = call("ingest_chat_exports", {{"userId", "u"}, {"paths", {big}}, {"me", "Ann"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.at("items_ingested"), 5001);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(OrderedJson::parse(requests[0].body).at("items").size(), 5000U);
  EXPECT_EQ(OrderedJson::parse(requests[1].body).at("items").size(), 1U);
}

TEST_F(ChatCommands, BackendRefusalIsAnHttpError) {
  RecordingServer refusing([](const httplib::Request&, httplib::Response& res) {
    res.status = 422;
    res.set_content("oops", "text/plain");
  });
  // Replaces the fixture's server for this test, so the command reaches the one that refuses.
  ScopedEnv api("QNL_API_URL", refusing.url());
  const Answer a =
      call("ingest_chat_exports", {{"userId", "u"}, {"paths", {android_export()}}, {"me", "Ann"}});
  EXPECT_FALSE(a.ok);
  // The message joins the status, its reason phrase and the body the backend sent, so the
  // backend's own words reach the user.
  EXPECT_EQ(a.value.dump(),
            R"({"kind":"http_error","message":"backend 422 Unprocessable Entity: oops"})");
}

}  // namespace
}  // namespace qnl
