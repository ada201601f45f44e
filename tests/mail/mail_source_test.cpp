#include "ingest/mail/mail_source.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "commands/command_bridge.h"
#include "ingest/mail/mail_item.h"
#include "mail_fixtures.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::emlx;
using testing::ListedEnvironment;
using testing::RecordingServer;
using testing::ScopedEnv;
using testing::ScriptedEnvironment;
using testing::sent_message;
using testing::TempDir;
using testing::write_file;

// A home folder with an empty Mail store root V10 beside an older V9.
struct MailHome {
  // Must stay the first member, because env and root are initialised from its path.
  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  fs::path root = home.path() / "Library" / "Mail" / "V10";

  MailHome() {
    fs::create_directories(root);
    // As text "V9" sorts after "V10", so versions have to be compared as numbers. Files are added
    // under V10, and choosing V9 would find none of them.
    fs::create_directories(home.path() / "Library" / "Mail" / "V9");
  }
  void add(const std::string& relative, const std::string& bytes) {
    write_file(root / relative, bytes);
  }
};

std::string status_json(const SourceStatus& status) { return to_json(status).dump(); }

// Covers a home without a Mail folder, a version entry that is a plain file, and a readable store.
// Counting goes by file and does not parse: the invalid 1.emlx still counts, while the INBOX
// message does not, which makes 2.
TEST(MailStatus, Situations) {
  {
    TempDir empty;
    ScopedEnv env("HOME", empty.path().string());
    EXPECT_EQ(
        status_json(mail_status()),
        R"({"chat_db_exists":false,"can_read":false,"message_count":null,"error":"not_found"})");
  }
  {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    write_file(home.path() / "Library" / "Mail" / "V3", "a plain file");
    EXPECT_EQ(
        status_json(mail_status()),
        R"({"chat_db_exists":true,"can_read":false,"message_count":null,"error":"error:Not a directory"})");
  }
  MailHome mail;
  EXPECT_EQ(status_json(mail_status()),
            R"({"chat_db_exists":true,"can_read":true,"message_count":0,"error":null})");
  mail.add("Sent Messages.mbox/Messages/1.emlx", "not even a valid container");
  mail.add("Sent Messages.mbox/Messages/2.emlx", emlx(sent_message("hi")));
  mail.add("INBOX.mbox/Messages/3.emlx", emlx(sent_message("hi")));
  EXPECT_EQ(status_json(mail_status()),
            R"({"chat_db_exists":true,"can_read":true,"message_count":2,"error":null})");
}

// The failure is set for the V10 folder alone, so its parent still lists and the store is reported
// as existing. EACCES and EPERM both become permission_denied; another errno gives "error:" with
// the system's text.
TEST(MailStatus, RootListingFailures) {
  MailHome mail;
  struct Case {
    int error;
    const char* json;
  } cases[] = {
      {EACCES,
       R"({"chat_db_exists":true,"can_read":false,"message_count":null,"error":"permission_denied"})"},
      {EPERM,
       R"({"chat_db_exists":true,"can_read":false,"message_count":null,"error":"permission_denied"})"},
      {EIO,
       R"({"chat_db_exists":true,"can_read":false,"message_count":null,"error":"error:Input/output error"})"},
  };
  for (const auto& c : cases) {
    ScriptedEnvironment files;
    files.failures[mail.root.string()] = c.error;
    EXPECT_EQ(status_json(mail_status(files)), c.json) << c.error;
  }
}

// What the status says of a store that cannot be listed, the ingest answers too (it used to
// answer success with 0 items after a permission_denied status).
TEST(MailStatus, IngestAgreesWithTheStatus) {
  MailHome mail;
  mail.add("Sent/1.emlx", emlx(sent_message("hi")));
  struct Case {
    int error;
    SourceStatus status;
    Error ingest;
  } cases[] = {
      {EACCES, SourceStatus::permission_denied(), Error::permission_denied()},
      {EPERM, SourceStatus::permission_denied(), Error::permission_denied()},
      {EIO, SourceStatus::failed("Input/output error"), Error::read_error("Input/output error")},
  };
  for (const auto& c : cases) {
    ScriptedEnvironment files;
    files.failures[mail.root.string()] = c.error;
    EXPECT_EQ(mail_status(files), c.status) << c.error;
    const auto read = read_mail_items(std::nullopt, files);
    ASSERT_FALSE(read.ok()) << c.error;
    EXPECT_EQ(read.error(), c.ingest) << c.error;
  }
  ScriptedEnvironment files;
  EXPECT_EQ(read_mail_items(std::nullopt, files)->size(), 1u);
}

// The listing holds 20005 files and the count ends at 20000. Listings and metadata come from the
// map, so /h need not exist and no files have to be created.
TEST(MailStatus, CountStopsAtTheCap) {
  ScopedEnv env("HOME", "/h");
  ListedEnvironment files;
  files.dirs["/h/Library/Mail"] = {{"V2", EntryType::directory}};
  auto& sent = files.dirs["/h/Library/Mail/V2/Sent.mbox"];
  for (int i = 0; i < 20005; ++i) sent.push_back({std::to_string(i) + ".emlx", EntryType::regular});
  files.dirs["/h/Library/Mail/V2"] = {{"Sent.mbox", EntryType::directory}};
  EXPECT_EQ(status_json(mail_status(files)),
            R"({"chat_db_exists":true,"can_read":true,"message_count":20000,"error":null})");
}

// The limit of 5 is used up by a to e. Since b is broken, c is only a quote and d has no body, two
// items remain, and f is not read to make up for them.
TEST(ReadMailItems, LimitCountsFilesNotItems) {
  MailHome mail;
  // Sorted listing: a..e are the first five files; three of them yield no item.
  mail.add("Sent/a.emlx", emlx(sent_message("first")));
  mail.add("Sent/b.emlx", "broken");
  mail.add("Sent/c.emlx", emlx(sent_message("> only a quote")));
  mail.add("Sent/d.emlx", emlx("Subject: no body"));
  mail.add("Sent/e.emlx", emlx(sent_message("fifth")));
  mail.add("Sent/f.emlx", emlx(sent_message("sixth")));
  // Sorted listings decide which five files come first; the order of a real directory is not
  // fixed.
  ScriptedEnvironment files;
  const auto items = read_mail_items(5, files);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].content, "first");
  EXPECT_EQ((*items)[1].content, "fifth");
  EXPECT_EQ((*items)[1].source_id, (mail.root / "Sent" / "e.emlx").string());

  // Without a limit f is read too, giving three items. This call uses the unsorted default
  // environment, so only the number is checked.
  const auto all = read_mail_items(std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
}

TEST(ReadMailItems, UnreadableFileIsPassedOver) {
  MailHome mail;
  mail.add("Sent/a.emlx", emlx(sent_message("kept")));
  fs::create_directories(mail.root / "Sent" / "folder.emlx");  // a directory, walked into
  // The link's target is never created. One file that cannot be read must not fail the whole call.
  fs::create_symlink(mail.root / "gone.emlx", mail.root / "Sent" / "dangling.emlx");
  const auto items = read_mail_items(std::nullopt);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].content, "kept");
}

TEST(ReadMailItems, OnlyRegularFilesWithinTheBoundAreRead) {
  MailHome mail;
  mail.add("Sent/a.emlx", emlx(sent_message("kept")));
  mail.add("elsewhere/b.txt", emlx(sent_message("linked")));
  const fs::path sent = mail.root / "Sent";
  // A FIFO would block the open forever, /dev/zero would be read until memory runs out.
  ASSERT_EQ(::mkfifo((sent / "20.emlx").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", sent / "21.emlx");
  fs::create_symlink("/dev/null", sent / "22.emlx");
  fs::create_symlink(mail.root / "elsewhere" / "b.txt", sent / "23.emlx");
  {
    // Sparse: the size alone must keep it from being read.
    std::ofstream big(sent / "24.emlx");
    big << emlx(sent_message("too big"));
  }
  // Growing the file keeps its valid start, so if it were read "too big" would turn up among the
  // items. One byte over the bound is enough to leave it out. The block above has closed the
  // stream, so its bytes are written by now.
  fs::resize_file(sent / "24.emlx", MAIL_FILE_MAX_BYTES + 1);
  ScriptedEnvironment files;
  const auto items = read_mail_items(std::nullopt, files);
  ASSERT_TRUE(items.ok());
  std::vector<std::string> contents;
  for (const SourceItem& item : *items) contents.push_back(item.content);
  // Digits sort before letters, so 23.emlx comes ahead of a.emlx. Its text shows that a link to a
  // regular file is followed, even to a target outside the sent folder.
  EXPECT_EQ(contents, (std::vector<std::string>{"linked", "kept"}));
}

// A home without a store is an error, not an empty list, so callers can tell it from a store with
// no sent mail.
TEST(ReadMailItems, NoStoreIsNotFound) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  const auto items = read_mail_items(std::nullopt);
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error(), Error::not_found());
}

struct Answer {
  bool ok = false;
  std::string json;
};

Answer ingest_mail(const std::string& args_json) {
  Runtime runtime;
  CommandBridge bridge(runtime, [](const std::function<void()>& run) { run(); });
  std::promise<Answer> answered;
  auto future = answered.get_future();
  const bool handled = bridge.handle("ingest_mail", OrderedJson::parse(args_json),
                                     [&](bool ok, const OrderedJson& v) {
                                       answered.set_value({ok, v.dump()});
                                     });
  EXPECT_TRUE(handled);
  return future.get();
}

// Of four files two are sent: the third is empty once its quote is dropped, and the fourth is not
// in a sent mailbox.
TEST(IngestMail, PostsEverySentMessageInOneRequest) {
  MailHome mail;
  mail.add("Sent Messages.mbox/Messages/1.emlx", emlx(sent_message("One", "First")));
  mail.add("Sent Messages.mbox/Messages/2.emlx", emlx(sent_message("Two\n-- \nAnn", "Second")));
  mail.add("Sent Messages.mbox/Messages/3.emlx", emlx(sent_message("> quoted only")));
  mail.add("INBOX.mbox/Messages/4.emlx", emlx(sent_message("not mine")));
  RecordingServer server;
  ScopedEnv api("QNL_API_URL", server.url());

  const Answer answer = ingest_mail(R"({"userId":"a b/c"})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"({"source":"email","source_id":"email","items_ingested":2})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The space and the slash are escaped, so the user id stays a single path segment.
  EXPECT_EQ(requests[0].path, "/v1/users/a%20b%2Fc/sources/items");
  const auto body = OrderedJson::parse(requests[0].body);
  EXPECT_EQ(body["kind"], "email_mbox");
  EXPECT_EQ(body["source_id"], "email");
  ASSERT_EQ(body["items"].size(), 2u);
  // A set, because the files are listed in no fixed order.
  std::set<std::string> contents;
  for (const auto& item : body["items"]) {
    contents.insert(item["content"].get<std::string>());
    EXPECT_EQ(item["source_type"], "email");
    EXPECT_EQ(item["timestamp"], "2024-01-15T10:30:00+01:00");
    EXPECT_EQ(item["author_identifier"], "Ann <ann@example.com>");
  }
  EXPECT_EQ(contents, (std::set<std::string>{"One", "Two"}));
}

TEST(IngestMail, NothingToSendMakesNoRequest) {
  RecordingServer server;
  ScopedEnv api("QNL_API_URL", server.url());
  const char* zero = R"({"source":"email","source_id":"email","items_ingested":0})";
  {
    MailHome mail;
    mail.add("INBOX.mbox/1.emlx", emlx(sent_message("not sent")));
    EXPECT_EQ(ingest_mail(R"({"userId":"u"})").json, zero) << "no sent messages";
    mail.add("Sent/1.emlx", emlx(sent_message("sent")));
    EXPECT_EQ(ingest_mail(R"({"userId":"u","limit":0})").json, zero) << "limit 0";
  }
  {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    write_file(home.path() / "Library" / "Mail" / "V3", "a plain file");
    // As mail_status says: {"error":"error:Not a directory"}.
    EXPECT_EQ(ingest_mail(R"({"userId":"u"})").json,
              R"({"kind":"read_error","message":"Not a directory"})")
        << "unlistable root";
  }
  EXPECT_TRUE(server.requests().empty());
}

// A missing store is answered with its error kind alone. A backend failure also carries a message
// made of the status, its reason phrase and the response body.
TEST(IngestMail, ErrorsReachThePage) {
  {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    const Answer answer = ingest_mail(R"({"userId":"u"})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"({"kind":"not_found"})");
  }
  MailHome mail;
  mail.add("Sent/1.emlx", emlx(sent_message("hi")));
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  ScopedEnv api("QNL_API_URL", server.url());
  // A null limit acts like an absent one: the message is read and posted, or the server's 500
  // would not come back.
  const Answer answer = ingest_mail(R"({"userId":"u","limit":null})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            R"({"kind":"http_error","message":"backend 500 Internal Server Error: boom"})");
}

}  // namespace
}  // namespace qnl
