// qnl-backend driven over HTTP: storage, uploads, runs and their event streams, refusals,
// and a restart after the process was killed mid-run. Only the tests of the process itself
// (listening, kill, signals) start the executable; the rest serve in-process.
#include <gtest/gtest.h>

#include <fstream>

#include "backend_test_client.h"
#include "core/app_version.h"
#include "core/backend_client.h"
#include "document_fixtures.h"
#include "in_process_backend.h"
#include "support/backend_process.h"
#include "test_support.h"

namespace qnl {
namespace {

using json = nlohmann::json;
using testing::BackendProcess;
using testing::InProcessBackend;
using testing::json_of;
using testing::read_events;
using testing::TempDir;
using testing::with_max_body_bytes;
using testing::with_origin;
using testing::with_stage_delay;

// Pastes its arguments into the JSON text without escaping, so `id` and `content` must hold no
// quotes, backslashes or line breaks. `extra` goes in just before the closing brace and must bring
// its own leading comma, as in `,"is_user":"true"`.
std::string item_json(const std::string& id, const std::string& content,
                      const std::string& extra = "") {
  return R"({"content":")" + content + R"(","source_id":")" + id + R"(","source_type":"text")" +
         extra + "}";
}

// Joins items that are already JSON texts, and uses `kind` a second time as the batch's source id.
// A "text" batch therefore comes from a source called "text", which the audit check in the first
// test relies on.
std::string batch_json(const std::string& kind, const std::vector<std::string>& items) {
  std::string body = R"({"items":[)";
  for (size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + items[i];
  return body + R"(],"kind":")" + kind + R"(","source_id":")" + kind + R"("})";
}

// A failed request or a body that is not JSON comes back from json_of as null, so a field
// comparison on the result fails instead of passing unnoticed.
json status_of(httplib::Client& client, const std::string& user) {
  return json_of(client.Get("/v1/users/" + user + "/status"));
}

// A file that cannot be opened gives an empty list, so check the size before using back() or an
// index. The newline that ends the last line adds no extra entry.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class BackendService : public ::testing::Test {
 protected:
  // Googletest builds a new fixture for each test, so no data carries over between tests. As a
  // member it outlives the backends declared in a test body, and two backends started one after
  // the other in a test can share it.
  TempDir data_;
};

TEST_F(BackendService, StoresBatchesDeduplicatesRepeatsAndCountsByKind) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  const std::string notes =
      batch_json("text", {item_json("/a.md", "first note"), item_json("/b.md", "second note")});
  auto first = client.Post("/v1/users/u1/sources/items", notes, "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(json_of(first)["accepted"], 2);
  // Posts the very same bytes again, so both items must be recognised as already stored.
  auto repeat = client.Post("/v1/users/u1/sources/items", notes, "application/json");
  EXPECT_EQ(json_of(repeat)["accepted"], 0);
  EXPECT_EQ(json_of(repeat)["duplicates"], 2);
  client.Post("/v1/users/u1/sources/items", batch_json("imessage", {item_json("imessage:1", "hi")}),
              "application/json");
  const json status = status_of(client, "u1");
  EXPECT_EQ(status["raw_source_breakdown"],
            json::parse(R"([{"kind":"text","item_count":2},{"kind":"imessage","item_count":1}])"));
  // Two text items plus one message; the two repeats add nothing.
  EXPECT_EQ(status["total_items"], 3);
  EXPECT_TRUE(status["latest_run"].is_null());
  // Another user sees nothing of it.
  EXPECT_EQ(status_of(client, "u2")["raw_source_breakdown"], json::array());
  // The audit log holds counts and ids, never the text.
  const auto audit = lines_of(data_.path() / "users" / "u1" / "audit.jsonl");
  // Three batches were posted, so the repeat that stored nothing is logged as well, while reading
  // the status adds no line.
  ASSERT_EQ(audit.size(), 3u);
  // A range holds its first and last id, both inclusive: the two items of the first batch are ids
  // 1 and 2.
  EXPECT_EQ(json::parse(audit[0])["item_id_ranges"], json::parse("[[1,2]]"));
  // Both contents contain "note", and nothing else in the posted batches does. Calling a source
  // "notes" here could trip the search without any text having leaked.
  for (const auto& line : audit) EXPECT_EQ(line.find("note"), std::string::npos) << line;
}

TEST_F(BackendService, RefusesMalformedBatchesAndStoresNothing) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  const std::string good = item_json("/a.md", "fine");
  struct Case {
    const char* name;
    std::string body;
    std::string field;
  };
  // Cutting at 30 characters leaves `{"items":[{"content":"fine","s`, which ends inside a key. The
  // case with a bad second item puts a valid one first, so it checks both the index in the
  // reported path and that the valid item is not kept on its own.
  const std::vector<Case> cases = {
      {"not JSON", "items please", "body"},
      {"truncated", batch_json("text", {good}).substr(0, 30), "body"},
      {"wrong type of items", R"({"kind":"text","source_id":"notes","items":"x"})", "items"},
      {"missing kind", R"({"source_id":"notes","items":[]})", "kind"},
      {"second item without content",
       batch_json("text", {good, R"({"source_id":"x","source_type":"text"})"}), "items[1].content"},
      {"is_user a string", batch_json("text", {item_json("/x", "y", R"(,"is_user":"true")")}),
       "items[0].is_user"},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/v1/users/u1/sources/items", c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 400) << c.name;
    const std::string error = json_of(res)["error"];
    // rfind with position 0 is a prefix test. The added colon pins the whole path: an error
    // starting with "items[1].content:" would not pass for a case that expects "items".
    EXPECT_TRUE(error.rfind(c.field + ":", 0) == 0) << c.name << ": " << error;
  }
  EXPECT_EQ(status_of(client, "u1")["total_items"], 0);
}

TEST_F(BackendService, BoundsRequestBodies) {
  InProcessBackend backend(data_.path(), with_max_body_bytes(1048576));
  auto client = backend.client();
  std::vector<std::string> items;
  items.reserve(12000);
  for (int i = 0; i < 12000; ++i)
    items.push_back(item_json("/n" + std::to_string(i), std::string(100, 'x')));
  const std::string big = batch_json("text", items);
  ASSERT_GT(big.size(), 1048576u);
  auto res = client.Post("/v1/users/u1/sources/items", big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_NE(json_of(res)["error"].get<std::string>().find("larger than"), std::string::npos);
  // The host's own client (which announces large bodies with Expect) reports the refusal.
  testing::ScopedEnv api("QNL_API_URL", backend.url());
  std::vector<SourceItem> many;
  for (int i = 0; i < 12000; ++i) {
    SourceItem item;
    item.source_type = "text";
    item.source_id = "/n" + std::to_string(i);
    item.content = std::string(100, 'x');
    many.push_back(std::move(item));
  }
  const Status posted = post_items("u1", "text", "notes", std::move(many));
  ASSERT_FALSE(posted.ok());
  EXPECT_TRUE(posted.error().message.starts_with("backend 413 Payload Too Large"))
      << posted.error().message;
  // A body without a length is refused rather than read without a bound. The refusal closes
  // the connection, so the client sees the 411 or, when its body was still in flight, a reset.
  auto chunked = client.Post(
      "/v1/users/u1/sources/items",
      [](size_t, httplib::DataSink& sink) {
        sink.write("{}", 2);
        sink.done();
        return true;
      },
      "application/json");
  if (chunked) {
    EXPECT_EQ(chunked->status, 411);
  }
  EXPECT_EQ(status_of(client, "u1")["total_items"], 0);
}

TEST_F(BackendService, ExtractsUploadedDocuments) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  struct Case {
    const char* filename;
    std::string bytes;
    int status;
    int items;  // raw_items_ingested when accepted
  };
  // The counts follow paragraphs: a blank line splits notes.txt in two, while the single line
  // break inside its second paragraph does not. A 415 answers a file type that is not supported; a
  // 422 answers a supported one whose content yields no text, such as the lone byte E9, which is
  // not valid UTF-8, or a file of nothing but whitespace.
  const std::vector<Case> cases = {
      {"notes.txt", "First paragraph.\n\nSecond paragraph\nwith two lines.\n", 200, 2},
      {"draft.md", "# Title\n\nBody text.", 200, 2},
      {"letter.rtf",
       R"({\rtf1\ansi{\fonttbl{\f0 Helvetica;}}\f0 Dear Sam,\par\par I\rquote ll be there.\par})",
       200, 2},
      {"report.pdf", testing::make_pdf({{"A short report on one page."}}), 200, 1},
      {"essay.docx",
       testing::make_docx(
           "<w:p><w:r><w:t>Para one.</w:t></w:r></w:p><w:p><w:r><w:t>Para two.</w:t></w:r></w:p>"),
       200, 2},
      {"photo.jpg", "\xFF\xD8\xFF\xE0", 415, 0},
      {"broken.pdf", "%PDF-1.4 not really", 422, 0},
      {"broken.docx", "PK\x03\x04 nope", 422, 0},
      {"latin1.txt", "caf\xE9", 422, 0},
      {"empty.txt", "  \n\n ", 422, 0},
  };
  int stored = 0;
  for (const auto& c : cases) {
    // The fields of a form entry are name, content, file name and content type. The type is left
    // empty, so the backend gets no hint beyond the file name and the bytes.
    httplib::MultipartFormDataItems form = {{"kind", "document", "", ""},
                                            {"source_id", "documents-20240101-000000", "", ""},
                                            {"file", c.bytes, c.filename, ""}};
    auto res = client.Post("/v1/users/u1/sources/upload", form);
    ASSERT_TRUE(res) << c.filename;
    EXPECT_EQ(res->status, c.status) << c.filename << ": " << res->body;
    const json body = json_of(res);
    if (c.status == 200) {
      EXPECT_EQ(body["raw_items_ingested"], c.items) << c.filename;
      stored += c.items;
    } else {
      EXPECT_NE(body["error"].get<std::string>().find(c.filename), std::string::npos) << body;
    }
  }
  // The accepted cases add up to 2 + 2 + 2 + 1 + 2 = 9. Being the sole entry in the breakdown, it
  // also shows that the refused files left nothing behind.
  EXPECT_EQ(status_of(client, "u1")["raw_source_breakdown"],
            json::parse(R"([{"kind":"document","item_count":)" + std::to_string(stored) + "}]"));
  auto plain = client.Post("/v1/users/u1/sources/upload", "x", "text/plain");
  EXPECT_EQ(plain->status, 400);
}

TEST_F(BackendService, StreamsRunEventsLiveReplaysThemAndResumes) {
  InProcessBackend backend(data_.path(), with_stage_delay(std::chrono::milliseconds(400)));
  auto client = backend.client();
  client.Post("/v1/users/u1/sources/items",
              batch_json("text", {item_json("/a.md", "a note long enough to keep"),
                                  item_json("/b.md", "another note long enough to keep")}),
              "application/json");
  auto started = client.Post("/v1/users/u1/runs", R"({"skip_eval":true,"skip_deploy":false})",
                             "application/json");
  ASSERT_EQ(started->status, 202);
  const std::string job = json_of(started)["job_id"];
  auto second = client.Post("/v1/users/u1/runs", "", "application/json");
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(json_of(second)["job_id"], job);
  EXPECT_EQ(status_of(client, "u1")["latest_run"]["state"], "running");

  const auto live = read_events(client, "u1", job);
  ASSERT_GE(live.size(), 3u);
  EXPECT_EQ(live.back().data, "[DONE]");
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < live.size(); ++i) {
    const json event = json::parse(live[i].data);
    EXPECT_EQ(live[i].id, std::to_string(i + 1));
    EXPECT_TRUE(event["timestamp"].is_string());
    EXPECT_TRUE(event["data"].is_object());
    names.push_back(event["event"]);
  }
  const std::vector<std::string> expected = {"items_pushed_via_native",
                                             "ingest_completed",
                                             "curate_started",
                                             "dedupe_completed",
                                             "quality_filter",
                                             "pii_filter",
                                             "style_profile_built",
                                             "curate_completed",
                                             "engine_selected",
                                             "mlx_train_starting",
                                             "mlx_step",
                                             "mlx_train_completed",
                                             "job_finished"};
  EXPECT_EQ(names, expected);
  const json finished = json::parse(live[live.size() - 2].data);
  EXPECT_EQ(finished["status"], "completed");

  const auto replay = read_events(client, "u1", job);
  ASSERT_EQ(replay.size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) EXPECT_EQ(replay[i].data, live[i].data);
  const auto resumed = read_events(client, "u1", job, "6");
  ASSERT_EQ(resumed.size(), live.size() - 6);
  EXPECT_EQ(resumed.front().id, "7");
  EXPECT_EQ(read_events(client, "u1", job, "999").size(), 1u);  // only "[DONE]"
  EXPECT_EQ(status_of(client, "u1")["latest_run"]["state"], "completed");

  EXPECT_EQ(client.Get("/v1/users/u2/runs/" + job + "/events")->status, 404);
  EXPECT_EQ(client.Get("/v1/users/u1/runs/no_such_job!/events")->status, 404);
}

TEST_F(BackendService, ARunWithNothingStoredFailsWithItsReasonInTheAuditLog) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  // Starting succeeds even though the user has no items; the failure shows up later, as the run's
  // own event. If no job id came back, converting null to a string would throw here.
  const std::string job =
      json_of(client.Post("/v1/users/empty/runs", "{}", "application/json"))["job_id"];
  const auto events = read_events(client, "empty", job);
  // The finishing event and "[DONE]"; no stage got as far as reporting anything.
  ASSERT_EQ(events.size(), 2u);
  const json finished = json::parse(events[0].data);
  EXPECT_EQ(finished["event"], "job_finished");
  EXPECT_EQ(finished["status"], "failed");
  const auto audit = lines_of(data_.path() / "users" / "empty" / "audit.jsonl");
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(json::parse(audit.back())["action"], "run_failed");
  EXPECT_NE(audit.back().find("no items are stored"), std::string::npos);
  // Options are checked for type: a string where a boolean belongs is refused with 400 and not
  // read as true.
  EXPECT_EQ(
      client.Post("/v1/users/empty/runs", R"({"skip_eval":"yes"})", "application/json")->status,
      400);
}

TEST_F(BackendService, RefusesForeignHostsOriginsAndUnsafeIds) {
  InProcessBackend backend(data_.path(), with_origin("http://127.0.0.1:5173"));
  auto client = backend.client();
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"rebinding host", {{"Host", "attacker.example:8000"}}, "/v1/users/u1/status", 403},
      {"foreign origin", {{"Origin", "https://attacker.example"}}, "/v1/users/u1/status", 403},
      {"null origin", {{"Origin", "null"}}, "/v1/users/u1/status", 403},
      {"window origin", {{"Origin", "qnl://localhost"}}, "/v1/users/u1/status", 200},
      {"configured origin", {{"Origin", "http://127.0.0.1:5173"}}, "/v1/users/u1/status", 200},
      {"no origin", {}, "/v1/users/u1/status", 200},
      {"dot-dot user", {}, "/v1/users/%2E%2E/status", 400},
      {"user with a quote", {}, "/v1/users/a'b/status", 400},
      {"unknown endpoint", {}, "/v1/nothing", 404},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    const auto origin = c.headers.find("Origin");
    // An accepted origin is echoed back exactly, not as a wildcard. Refused requests, and those
    // that carry no Origin, get no such header.
    if (c.status == 200 && origin != c.headers.end()) {
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin->second) << c.name;
    } else {
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.name;
    }
  }
  // Browsers send a preflight like this before a cross-origin POST with a JSON body, because that
  // content type needs permission. The answer must therefore list Content-Type; the search below
  // is case-sensitive.
  const httplib::Headers preflight = {{"Origin", "qnl://localhost"},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "content-type"}};
  auto options = client.Options("/v1/users/u1/eval/judgments", preflight);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->get_header_value("Access-Control-Allow-Origin"), "qnl://localhost");
  EXPECT_NE(options->get_header_value("Access-Control-Allow-Headers").find("Content-Type"),
            std::string::npos);
  auto refused = client.Options("/v1/users/u1/runs", {{"Origin", "https://attacker.example"}});
  EXPECT_EQ(refused->status, 403);
  // Nothing from a refused request was stored.
  auto post = client.Post("/v1/users/u1/sources/items", {{"Origin", "https://attacker.example"}},
                          batch_json("text", {item_json("/a", "x")}), "application/json");
  EXPECT_EQ(post->status, 403);
  EXPECT_EQ(status_of(client, "u1")["total_items"], 0);
  // Other tests find a user's log at users/<user>/audit.jsonl, so for the user ".." it would land
  // directly in the data directory.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "users" / ".." / "audit.jsonl"));
}

// The host sends nothing before this answer names the service; it carries no user data and
// goes through the same Host and Origin checks as every route.
TEST_F(BackendService, NamesItselfOnTheIdentityRoute) {
  InProcessBackend backend(data_.path());
  auto client = backend.client();
  auto res = client.Get("/v1/service");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, R"({"service":"qnl-backend","version":")" QNL_VERSION R"("})");
  auto from_page = client.Get("/v1/service", {{"Origin", "qnl://localhost"}});
  ASSERT_TRUE(from_page);
  EXPECT_EQ(from_page->status, 200);
  EXPECT_EQ(from_page->get_header_value("Access-Control-Allow-Origin"), "qnl://localhost");
  auto foreign = client.Get("/v1/service", {{"Origin", "https://attacker.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto rebound = client.Get("/v1/service", {{"Host", "attacker.example:8000"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

TEST_F(BackendService, RefusesToListenBeyondLoopbackUnlessAllowed) {
  // The constructor throws when the first line of output holds no loopback address, which includes
  // a process that exits without printing one.
  EXPECT_THROW(BackendProcess(data_.path(), {"--host", "0.0.0.0"}), std::runtime_error);
}

TEST_F(BackendService, KilledMidRunLosesNoItemAndMarksTheRunFailedOnRestart) {
  std::string job;
  {
    BackendProcess backend(data_.path(), {"--stage-delay-ms", "20000"});
    auto client = backend.client();
    std::vector<std::string> items;
    items.reserve(200);
    for (int i = 0; i < 200; ++i)
      items.push_back(item_json("/n" + std::to_string(i), "note number " + std::to_string(i)));
    ASSERT_EQ(
        client.Post("/v1/users/u1/sources/items", batch_json("text", items), "application/json")
            ->status,
        200);
    job = json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"))["job_id"];
    backend.stop(SIGKILL);
  }
  BackendProcess restarted(data_.path());
  auto client = restarted.client();
  const json status = status_of(client, "u1");
  EXPECT_EQ(status["total_items"], 200);
  EXPECT_EQ(status["latest_run"]["job_id"], job);
  EXPECT_EQ(status["latest_run"]["state"], "failed");
  const auto events = read_events(client, "u1", job);
  ASSERT_EQ(events.size(), 2u);
  const json finished = json::parse(events[0].data);
  EXPECT_EQ(finished["event"], "job_finished");
  EXPECT_EQ(finished["status"], "failed");
  EXPECT_EQ(events[1].data, "[DONE]");
  const auto audit = lines_of(data_.path() / "users" / "u1" / "audit.jsonl");
  EXPECT_NE(audit.back().find("interrupted"), std::string::npos);
  // The user can start again at once.
  EXPECT_EQ(client.Post("/v1/users/u1/runs", "{}", "application/json")->status, 202);
}

TEST_F(BackendService, StoppingGracefullyEndsARunningRunAsStopped) {
  std::string job;
  BackendProcess backend(data_.path(), {"--stage-delay-ms", "20000"});
  {
    auto client = backend.client();
    client.Post("/v1/users/u1/sources/items",
                batch_json("text", {item_json("/a", "some words here")}), "application/json");
    job = json_of(client.Post("/v1/users/u1/runs", "{}", "application/json"))["job_id"];
  }
  const int status = backend.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  BackendProcess restarted(data_.path());
  auto client = restarted.client();
  const auto events = read_events(client, "u1", job);
  ASSERT_FALSE(events.empty());
  const json finished = json::parse(events[0].data);
  EXPECT_EQ(finished["status"], "stopped");
  EXPECT_EQ(finished["data"]["reason"], "shutdown");
  EXPECT_EQ(finished["data"]["message"], "the service stopped during the run");
  // The audit line says why the run stopped.
  bool audited = false;
  for (const auto& line : lines_of(data_.path() / "users" / "u1" / "audit.jsonl")) {
    const json entry = json::parse(line);
    if (entry.value("action", "") == "run_stopped" && entry.value("job_id", "") == job) {
      audited = true;
      EXPECT_EQ(entry.value("reason", ""), "shutdown") << line;
    }
  }
  EXPECT_TRUE(audited);
}

}  // namespace
}  // namespace qnl
