#include "ingest/mail/client_stores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_bridge.h"

#include "ingest/mail/client_mail_reader.h"
#include "ingest/mail/mail_source.h"
#include "ingest/mail/thunderbird_profile.h"
#include "mail_fixtures.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::emlx;
using testing::RecordingServer;
using testing::ScopedEnv;
using testing::ScriptedEnvironment;
using testing::sent_message;
using testing::TempDir;
using testing::write_file;

// A sent message as a client stores it: LF line ends, as Thunderbird and Maildir keep them.
std::string message(const std::string& subject, const std::string& from = "Ann <ann@example.com>",
                    const std::string& extra_headers = "", const std::string& body = "Hi there") {
  return "From: " + from + "\nTo: Bob <bob@example.org>\nSubject: " + subject +
         "\nDate: Tue, 16 Jan 2024 09:05:00 -0500\nMessage-ID: <" + subject + "@example.com>\n" +
         extra_headers + "\n" + body + "\n";
}

// Messages in an mbox as Thunderbird writes them: "From - <date>" separators, an empty line
// after each message, body lines beginning "From " quoted.
std::string mbox(const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) out += "From - Tue Jan 16 14:05:00 2024\n" + m + "\n";
  return out;
}

std::vector<std::string> subjects(const std::vector<SourceItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const SourceItem& item : items) out.push_back(item.subject.value_or("?"));
  std::sort(out.begin(), out.end());
  return out;
}

// A home holding what Thunderbird (native and Flatpak), Evolution and Maildir clients write.
struct ClientHome {
  TempDir dir;
  fs::path home = dir.path() / "home";
  ScopedEnv env{"HOME", home.string()};

  void add(const std::string& relative, const std::string& bytes) {
    write_file(home / relative, bytes);
  }

  ClientHome() {
    add(".thunderbird/profiles.ini",
        "[Install4F96D1932A9F858E]\nDefault=k2lq7w.default-release\nLocked=1\n\n"
        "[Profile1]\nName=default\nIsRelative=1\nPath=0bx1w3rd.default\n\n"
        "[Profile0]\nName=default-release\nIsRelative=1\nPath=k2lq7w.default-release\n"
        "Default=1\n\n"
        "[Profile2]\nName=elsewhere\nIsRelative=1\nPath=../../outside\n\n"
        "[General]\nStartWithLastProfile=1\nVersion=2\n");
    const std::string profile = ".thunderbird/k2lq7w.default-release/";
    add(profile + "prefs.js",
        "// Mozilla User Preferences\n\n"
        "user_pref(\"mail.account.account1.identities\", \"id1,id2\");\n"
        "user_pref(\"mail.identity.id1.fcc_folder\", "
        "\"imap://ann%40example.com@imap.example.com/Sent\");\n"
        "user_pref(\"mail.identity.id1.fullName\", \"Ann Example\");\n"
        "user_pref(\"mail.identity.id1.useremail\", \"Ann@Example.com\");\n"
        "user_pref(\"mail.identity.id2.fcc_folder\", "
        "\"mailbox://nobody@Local%20Folders/Work%20Outbox\");\n"
        "user_pref(\"mail.identity.id2.useremail\", \"ann.work@example.org\");\n"
        "user_pref(\"mail.identity.id3.fcc_folder\", \"mailbox://nobody@Local%20Folders/..\");\n"
        "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]ImapMail/imap.example.com\");\n"
        "user_pref(\"mail.server.server1.hostname\", \"imap.example.com\");\n"
        "user_pref(\"mail.server.server1.type\", \"imap\");\n"
        "user_pref(\"mail.server.server1.userName\", \"ann@example.com\");\n"
        "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
        "user_pref(\"mail.server.server2.hostname\", \"Local Folders\");\n"
        "user_pref(\"mail.server.server2.type\", \"none\");\n"
        "user_pref(\"mail.server.server2.userName\", \"nobody\");\n");
    add(profile + "Mail/Local Folders/Sent",
        mbox({message("local one", "Ann <ann@example.com>", "",
                      ">From the start it was clear\nthat this works"),
              message("local two")}));
    add(profile + "Mail/Local Folders/Sent.msf",
        "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n< <(a=c)> // (f=iso-8859-1)\n");
    add(profile + "Mail/Local Folders/Inbox", mbox({message("inbox, not sent")}));
    add(profile + "Mail/Local Folders/Work Outbox",
        mbox({message("work fcc", "Ann <ann.work@example.org>")}));
    const std::string imap = profile + "ImapMail/imap.example.com/";
    const std::string big_body(3 << 20, 'w');
    add(imap + "Sent",
        mbox({message("imap sent"), message("someone else's", "Eve <eve@example.net>"),
              message("deleted", "Ann <ann@example.com>", "X-Mozilla-Status: 0009\n"),
              message("several megabytes", "Ann <ann@example.com>", "", big_body)}));
    add(imap + "Sent.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
    add(imap + "Sent.sbd/2023", mbox({message("filed under sent")}));
    add(imap + "[Gmail].sbd/Sent Mail", mbox({message("gmail sent mail")}));
    add(imap + "INBOX", mbox({message("imap inbox")}));
    // A profile whose settings are missing: identities unknown, names still tell.
    add(".thunderbird/0bx1w3rd.default/Mail/pop.example.net/Sent Messages",
        mbox({message("old profile", "Ann Old <ann@old.example>")}));
    // profiles.ini naming a folder outside HOME: never read.
    write_file(dir.path() / "outside/Mail/Local Folders/Sent", mbox({message("outside home")}));
    add(".var/app/org.mozilla.Thunderbird/.thunderbird/profiles.ini",
        "[Profile0]\nName=default\nIsRelative=1\nPath=f1.default\nDefault=1\n");
    add(".var/app/org.mozilla.Thunderbird/.thunderbird/f1.default/Mail/Local Folders/Sent",
        mbox({message("flatpak")}));

    const std::string evolution = ".local/share/evolution/mail/local/";
    add(evolution + "cur/1705400000.M1P7.host:2,S", message("evolution inbox"));
    add(evolution + ".Sent/cur/1705400100.M2P7.host:2,S", message("evolution sent"));
    add(evolution + ".Sent/new/1705400200.M3P7.host", message("evolution new"));
    add(evolution + ".Sent/cur/1705400300.M4P7.host:2,DS", message("evolution draft"));
    add(evolution + ".Sent/cur/1705400400.M5P7.host:2,ST", message("evolution trashed"));
    add(evolution + ".Sent/tmp/1705400500.M6P7.host", message("evolution being written"));
    add(evolution + ".Sent/cur/1705400550.M11P7.host:2,S",
        message("evolution, not her address", "Eve <eve@example.net>"));
    add(".config/evolution/sources/1705000000.4242.1@host.source",
        "\n[Data Source]\nDisplayName=Ann Example\nEnabled=true\nParent=\n\n"
        "[Mail Identity]\nAddress=ann@example.com\nName=Ann Example\nReplyTo=\n");
    add(".config/evolution/sources/1705000000.4242.2@host.source",
        "\n[Data Source]\nDisplayName=Ann\n\n[Mail Account]\nIdentityUid=1\n"
        "Address=not-an-identity@example.com\n");
    add("Maildir/.INBOX.Sent Items/cur/1705400600.M7P7.host:2,RS", message("maildir plus"));
    add("Maildir/cur/1705400700.M8P7.host:2,S", message("maildir inbox"));
    add(".mail/work/Sent/cur/1705400800.M9P7.host,U=3:2,S", message("mbsync sent"));
    // The same message in a second store: read once.
    add(".mail/work/Sent/cur/1705400900.M10P7.host,U=4:2,S", message("local two"));
    add("Mail/sent", mbox({message("mutt record")}));
    fs::create_directory_symlink(home / ".mail", home / ".mail/work/loop");
  }
};

const std::vector<std::string> kExpectedSubjects = {
    "evolution new", "evolution sent", "filed under sent",  "flatpak",      "gmail sent mail",
    "imap sent",     "local one",      "local two",         "maildir plus", "mbsync sent",
    "mutt record",   "old profile",    "several megabytes", "work fcc"};

TEST(ClientSentMail, ReadsEveryClientStoreUnderHome) {
  ClientHome home;
  const Result<std::vector<SourceItem>> items = read_mail_items(std::nullopt);
  ASSERT_TRUE(items.ok());
  std::vector<std::string> expected = kExpectedSubjects;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(subjects(*items), expected);
  EXPECT_EQ(to_json(mail_status()).dump(),
            R"({"chat_db_exists":true,"can_read":true,"message_count":14,"error":null})");

  for (const SourceItem& item : *items) {
    EXPECT_EQ(item.source_type, "email");
    EXPECT_EQ(item.is_user, true);
    EXPECT_EQ(item.timestamp, "2024-01-16T09:05:00-05:00") << *item.subject;
    EXPECT_EQ(item.metadata.at("thread"), "<" + *item.subject + "@example.com>");
    EXPECT_TRUE(item.source_id.ends_with("#<" + *item.subject + "@example.com>")) << item.source_id;
    if (item.subject == "local one") {
      EXPECT_EQ(item.content, "From the start it was clear\nthat this works");
    }
    if (item.subject == "several megabytes") {
      EXPECT_EQ(item.content.size(), size_t{3} << 20);
    }
  }

  const Result<std::vector<SourceItem>> two = read_mail_items(2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
}

TEST(ClientSentMail, FindsStoresWithTheirIdentities) {
  ClientHome home;
  const ClientStoreSearch search = find_client_sent_stores();
  EXPECT_FALSE(search.listing_error.has_value());
  const std::string profile = (home.home / ".thunderbird/k2lq7w.default-release/").string();
  const std::set<std::string> ann = {"ann.work@example.org", "ann@example.com"};
  const auto find = [&](const std::string& path) -> const SentStore* {
    for (const SentStore& store : search.stores) {
      if (store.path == path) return &store;
    }
    return nullptr;
  };
  const SentStore* local = find(profile + "Mail/Local Folders/Sent");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->format, StoreFormat::mbox);
  EXPECT_EQ(local->identities, ann);
  const SentStore* outbox = find(profile + "Mail/Local Folders/Work Outbox");
  ASSERT_NE(outbox, nullptr);
  EXPECT_EQ(outbox->identities, ann);
  const SentStore* evolution =
      find((home.home / ".local/share/evolution/mail/local/.Sent").string());
  ASSERT_NE(evolution, nullptr);
  EXPECT_EQ(evolution->format, StoreFormat::maildir);
  EXPECT_EQ(evolution->identities, (std::set<std::string>{"ann@example.com"}));
  const SentStore* maildir = find((home.home / "Maildir/.INBOX.Sent Items").string());
  ASSERT_NE(maildir, nullptr);
  EXPECT_TRUE(maildir->identities.empty());
  for (const SentStore& store : search.stores) {
    EXPECT_FALSE(store.path.ends_with(".msf")) << store.path;
    EXPECT_EQ(store.path.find("outside"), std::string::npos) << store.path;
    EXPECT_EQ(store.path.find("Inbox"), std::string::npos) << store.path;
  }
  EXPECT_EQ(search.stores.size(), 11u);
}

TEST(ClientSentMail, StatusOfUnlistableClientFolders) {
  ClientHome home;
  ScriptedEnvironment env;
  env.failures[(home.home / "Maildir").string()] = EACCES;
  // Other stores remain: the count, without the unlistable tree's message.
  EXPECT_EQ(to_json(mail_status(env)).dump(),
            R"({"chat_db_exists":true,"can_read":true,"message_count":13,"error":null})");

  TempDir only;
  ScopedEnv scoped("HOME", only.path().string());
  fs::create_directories(only.path() / "Maildir");
  ScriptedEnvironment denied;
  denied.failures[(only.path() / "Maildir").string()] = EACCES;
  EXPECT_EQ(
      to_json(mail_status(denied)).dump(),
      R"({"chat_db_exists":true,"can_read":false,"message_count":null,"error":"permission_denied"})");
  const Result<std::vector<SourceItem>> items = read_mail_items(std::nullopt, denied);
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().kind, Error::Kind::permission_denied);
  EXPECT_EQ(
      to_json(mail_status()).dump(),
      R"({"chat_db_exists":false,"can_read":false,"message_count":null,"error":"not_found"})");
}

// The system's environment with chosen files failing: not opened at all, or a read error
// after the first piece.
class FailingFiles final : public EnvironmentWrapper {
 public:
  std::set<std::string> unopenable;
  std::set<std::string> failing_reads;

  std::unique_ptr<FileStream> open_file(const std::string& path) const override {
    if (unopenable.count(path) != 0) return nullptr;
    std::unique_ptr<FileStream> file = EnvironmentWrapper::open_file(path);
    if (failing_reads.count(path) == 0 || !file) return file;
    return std::make_unique<FirstPieceOnly>(std::move(file));
  }

 private:
  class FirstPieceOnly final : public FileStream {
   public:
    explicit FirstPieceOnly(std::unique_ptr<FileStream> file) : file_(std::move(file)) {}
    std::optional<size_t> read(char* out, size_t size) override {
      if (done_) return std::nullopt;
      done_ = true;
      // A piece that ends inside the second message, after its separator line.
      const std::optional<size_t> got = file_->read(out, size);
      if (!got) return got;
      const std::string_view bytes(out, *got);
      const size_t second = bytes.find("\nFrom - ");
      const size_t line_end = bytes.find('\n', second + 1);
      return line_end == std::string_view::npos ? *got : line_end + 10;
    }

   private:
    std::unique_ptr<FileStream> file_;
    bool done_ = false;
  };
};

TEST(ClientSentMail, FilesThatFailArePassedOver) {
  ClientHome home;
  const std::string profile = (home.home / ".thunderbird/k2lq7w.default-release/").string();
  struct Case {
    const char* name;
    std::string unopenable, failing_read;
    std::vector<std::string> missing;
  } cases[] = {
      // "local two" is in a Maildir too: the copy there is read instead.
      {"mbox that cannot be opened", profile + "Mail/Local Folders/Sent", "", {"local one"}},
      {"read error after the first message",
       "",
       profile + "ImapMail/imap.example.com/Sent",
       {"several megabytes"}},
  };
  for (const auto& c : cases) {
    FailingFiles env;
    env.unopenable.insert(c.unopenable);
    env.failing_reads.insert(c.failing_read);
    const Result<std::vector<SourceItem>> items = read_mail_items(std::nullopt, env);
    ASSERT_TRUE(items.ok()) << c.name;
    std::vector<std::string> expected;
    for (const std::string& subject : kExpectedSubjects) {
      if (std::find(c.missing.begin(), c.missing.end(), subject) == c.missing.end()) {
        expected.push_back(subject);
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(subjects(*items), expected) << c.name;
  }
}

TEST(ClientSentMail, IngestPostsThemWithTheLibraryStoreUnderTheMailKind) {
  ClientHome home;
  home.add("Library/Mail/V10/Sent Messages.mbox/Messages/1.emlx",
           emlx(sent_message("from a Mac", "mac")));
  EXPECT_EQ(to_json(mail_status()).dump(),
            R"({"chat_db_exists":true,"can_read":true,"message_count":15,"error":null})");
  RecordingServer server;
  ScopedEnv api("QNL_API_URL", server.url());
  Runtime runtime;
  CommandBridge bridge(runtime, [](const std::function<void()>& run) { run(); });
  std::promise<std::string> answered;
  bridge.handle("ingest_mail", OrderedJson::parse(R"({"userId":"u"})"),
                [&](bool ok, const OrderedJson& value) {
                  answered.set_value((ok ? "" : "error ") + value.dump());
                });
  EXPECT_EQ(answered.get_future().get(),
            R"({"source":"email","source_id":"email","items_ingested":15})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = OrderedJson::parse(requests[0].body);
  EXPECT_EQ(body["kind"], "email_mbox");
  EXPECT_EQ(body["source_id"], "email");
  ASSERT_EQ(body["items"].size(), 15u);
  EXPECT_EQ(body["items"][0]["subject"], "mac");
}

TEST(ThunderbirdProfile, ProfilesIni) {
  struct Case {
    const char* name;
    std::string ini;
    std::vector<std::string> paths;
  } cases[] = {
      {"relative, CRLF",
       "[Profile0]\r\nName=a\r\nIsRelative=1\r\nPath=p.default\r\n",
       {"/h/.tb/p.default"}},
      {"absolute below home", "[Profile0]\nIsRelative=0\nPath=/h/profiles/x\n", {"/h/profiles/x"}},
      {"absolute elsewhere", "[Profile0]\nIsRelative=0\nPath=/srv/other/x\n", {}},
      {"home as a prefix only", "[Profile0]\nIsRelative=0\nPath=/home2/x\n", {}},
      {"dot-dot", "[Profile0]\nPath=../x\n[Profile1]\nPath=a/../../x\n", {}},
      {"install and general sections", "[Install1]\nDefault=x\n[General]\nPath=y\n", {}},
      {"several", "[Profile1]\nPath=b\n[Profile0]\nPath=a\n", {"/h/.tb/b", "/h/.tb/a"}},
  };
  for (const auto& c : cases) {
    const std::string home = std::string(c.name) == "home as a prefix only" ? "/home" : "/h";
    EXPECT_EQ(thunderbird_profile_paths(c.ini, "/h/.tb", home), c.paths) << c.name;
  }
}

TEST(ThunderbirdProfile, PrefsAndSentFolders) {
  const auto prefs = read_user_prefs(
      "# Mozilla User Preferences\n"
      "user_pref(\"a.string\", \"with \\\"quotes\\\" and \\\\ and \\u00e9\");\n"
      "user_pref(\"a.bool\", true);\n"
      "user_pref(\"a.number\", 12);\n"
      "  user_pref(\"broken\", \"unclosed);\n"
      "user_pref(\"mail.identity.id1.useremail\", \"A@B.example\");\n"
      "user_pref(\"mail.identity.id1.fcc_folder\", \"imap://a%40b.example@imap.b.example/INBOX/"
      "Sent%20Items\");\n"
      "user_pref(\"mail.identity.id2.fcc_folder\", \"mailbox://nobody@Local%20Folders/Sent\");\n"
      "user_pref(\"mail.identity.id2.fcc\", false);\n"
      "user_pref(\"mail.identity.id3.fcc_folder\", \"imap://x@y.example/a//b\");\n"
      "user_pref(\"mail.identity.id4.fcc_folder\", \"imap://x@y.example/%2E%2E/b\");\n"
      "user_pref(\"mail.identity.id5.fcc_folder\", \"mailbox://nobody@Local%20Folders/Sent\");\n"
      "user_pref(\"mail.server.server1.hostname\", \"imap.b.example\");\n"
      "user_pref(\"mail.server.server1.type\", \"imap\");\n"
      "user_pref(\"mail.server.server1.userName\", \"a@b.example\");\n"
      "user_pref(\"mail.server.server1.directory\", \"/h/elsewhere/imap\");\n");
  EXPECT_EQ(prefs.at("a.string"), "with \"quotes\" and \\ and \xc3\xa9");
  EXPECT_EQ(prefs.at("a.bool"), "true");
  EXPECT_EQ(prefs.at("a.number"), "12");
  EXPECT_EQ(prefs.count("broken"), 0u);
  const ThunderbirdAccounts accounts = thunderbird_accounts(prefs, "/h/p", "/h");
  EXPECT_EQ(accounts.identities, (std::set<std::string>{"a@b.example"}));
  EXPECT_EQ(accounts.sent_folders,
            (std::vector<std::string>{"/h/elsewhere/imap/INBOX.sbd/Sent Items",
                                      "/h/p/Mail/Local Folders/Sent"}));
}

TEST(Maildir, FlagsInFileNames) {
  struct Case {
    const char* name;
    const char* flags;
  } cases[] = {{"1705400100.M2P7.host:2,S", "S"},
               {"1705400100.M2P7.host,S=1234:2,RS", "RS"},
               {"1705400100.M2P7.host!2,DS", "DS"},
               {"1705400100.M2P7.host", ""},
               {"1705400100.M2P7.host:2,", ""}};
  for (const auto& c : cases) EXPECT_EQ(maildir_flags(c.name), c.flags) << c.name;
}

}  // namespace
}  // namespace qnl
