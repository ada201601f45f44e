#include "ingest/documents/documents_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <limits>

#include "commands/command_bridge.h"
#include "raw_http_server.h"
#include "test_support.h"

namespace qnl {
namespace {

namespace fs = std::filesystem;
using testing::RawHttpServer;
using testing::RawRequest;
using testing::RawResponse;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

RawHttpServer::Responder answer_all(const RawResponse& response) {
  return [response](size_t, const RawRequest&) { return response; };
}

// The multipart body libcurl should write for one document, given the boundary it chose.
std::string expected_form(const std::string& boundary, const std::string& kind,
                          const std::string& source_id, const std::string& quoted_name,
                          const std::string& bytes) {
  // Two dashes before the boundary open each part, and two more after it close the form. The order
  // kind, source_id, file is fixed, and the file part has no Content-Type line, so an added one
  // would fail the comparison. quoted_name already includes its quotes.
  const std::string dash = "--" + boundary;
  return dash + "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\n" + kind + "\r\n" + dash +
         "\r\nContent-Disposition: form-data; name=\"source_id\"\r\n\r\n" + source_id + "\r\n" +
         dash + "\r\nContent-Disposition: form-data; name=\"file\"; filename=" + quoted_name +
         "\r\n\r\n" + bytes + "\r\n" + dash + "--\r\n";
}

// "documents-" then eight digits, "-" and six digits.
bool is_documents_source_id(const std::string& id) {
  // Each # stands for one digit and every other character for itself. The length is compared
  // first, so the loop never reads past the shape. The digits are not checked as a real date.
  const std::string shape = "documents-########-######";
  if (id.size() != shape.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool ok = shape[i] == '#' ? (id[i] >= '0' && id[i] <= '9') : id[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The client picks a boundary for each request, so it has to be read back before the expected body
// can be built. Any other content type gives an empty text, which no expected body would match.
std::string boundary_of(const RawRequest& request) {
  const std::string type = request.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (type.rfind(prefix, 0) != 0) return {};
  return type.substr(prefix.size());
}

TEST(UploadDocuments, EachFileIsOneExactMultipartRequestUnderOneSourceId) {
  RawHttpServer server(answer_all({200, R"({"raw_items_ingested":1})"}));
  ScopedEnv api("QNL_API_URL", server.url());
  TempDir dir;
  struct File {
    // May contain zero bytes: the PDF entry passes its length of 10, since a plain literal would
    // end at \0. It also has a line break followed by two dashes, like the start of a boundary
    // line, which must arrive as ordinary data.
    std::string name;
    std::string bytes;
    std::string kind;
    // The file name as it must appear in the form, quotes included. The name with the stray \xE9
    // byte is sent as "upload", although the file is opened under its real path.
    std::string quoted_name;
  } files[] = {
      {"a.MD", "# hi\n", "text", "\"a.MD\""},
      {"notes.markdown", "x", "text", "\"notes.markdown\""},
      {"report.pdf", std::string("%PDF\0\r\n--\xFF", 10), "document", "\"report.pdf\""},
      {"letter.docx", "PK", "document", "\"letter.docx\""},
      {"no-extension", "raw", "document", "\"no-extension\""},
      {"say \"hi\".txt", "q", "text", "\"say %22hi%22.txt\""},
      {"caf\xE9.txt", "latin", "text", "\"upload\""},
  };
  std::vector<std::string> paths;
  for (const auto& f : files) {
    write_file(dir.path() / f.name, f.bytes);
    paths.push_back((dir.path() / f.name).string());
  }

  const auto report = upload_documents("u/1 é", paths);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->source, "document");
  EXPECT_TRUE(is_documents_source_id(report->source_id)) << report->source_id;
  // The server answers 1 for each file, so the sum equals the number of files.
  EXPECT_EQ(report->items_ingested, std::size(files));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(files));
  // Request i is compared with file i, so uploads must arrive in the order of the paths.
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    const auto& f = files[i];
    // The user id "u/1 é" is escaped as one path segment: the slash becomes %2F and cannot split
    // the path, the space %20, and é its two UTF-8 bytes %C3%A9.
    EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")),
              "POST /v1/users/u%2F1%20%C3%A9/sources/upload HTTP/1.1")
        << f.name;
    const std::string boundary = boundary_of(request);
    ASSERT_FALSE(boundary.empty()) << f.name << "\n" << request.head;
    // Every form is compared with the one id from the report, so the id must be made once per
    // call, even if the clock moves on to the next second between files.
    EXPECT_EQ(request.body,
              expected_form(boundary, f.kind, report->source_id, f.quoted_name, f.bytes))
        << f.name;
    // The length is announced up front, so the body is not sent in chunks. Without an Expect
    // header the client does not pause for a 100 answer before sending the body.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size())) << f.name;
    EXPECT_EQ(request.header("Transfer-Encoding"), "") << f.name;
    EXPECT_EQ(request.header("Expect"), "") << f.name;
  }
}

TEST(UploadDocuments, LargeFileIsStreamedIntact) {
  RawHttpServer server(answer_all({200, "{}"}));
  ScopedEnv api("QNL_API_URL", server.url());
  TempDir dir;
  // The size is 3145745 bytes, an odd number, so the last read cannot fill a power-of-two buffer
  // exactly and the short tail is tested too.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    // A simple generator with a fixed start gives the same bytes in every run, and its unsigned
    // overflow wraps by definition. The top byte is used because the low bits of such a generator
    // repeat quickly. Varied data reveals blocks that are lost or swapped.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  write_file(dir.path() / "big.bin", bytes);
  const auto report = upload_documents("u", {(dir.path() / "big.bin").string()});
  ASSERT_TRUE(report.ok()) << report.error().message;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, expected_form(boundary_of(requests[0]), "document", report->source_id,
                                            "\"big.bin\"", bytes));
}

TEST(UploadDocuments, SumsOnlyNonNegativeIntegerCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one per file
    // Only a JSON integer of zero or more counts, so even 3.0 adds nothing. The sum stops at the
    // maximum: adding 5 to 18446744073709551615 would otherwise wrap round to 4. An answer without
    // a usable count is still a success as long as it is JSON.
    uint64_t total;
  } cases[] = {
      {"three and three", {R"({"raw_items_ingested":3})", R"({"raw_items_ingested":3})"}, 6},
      {"negative adds nothing", {R"({"raw_items_ingested":-1})", R"({"raw_items_ingested":2})"}, 2},
      {"missing key adds nothing", {R"({"ok":true})"}, 0},
      {"fraction adds nothing",
       {R"({"raw_items_ingested":2.5})", R"({"raw_items_ingested":3.0})"},
       0},
      {"text adds nothing", {R"({"raw_items_ingested":"4"})"}, 0},
      {"not an object", {"[3]", "3", "null"}, 0},
      {"zero", {R"({"raw_items_ingested":0})"}, 0},
      {"total saturates",
       {R"({"raw_items_ingested":18446744073709551615})", R"({"raw_items_ingested":5})"},
       std::numeric_limits<uint64_t>::max()},
  };
  TempDir dir;
  write_file(dir.path() / "a.txt", "a");
  for (const auto& c : cases) {
    // A new server for each case starts the request index at 0 again, so it can select the answer
    // directly.
    RawHttpServer server([&](size_t index, const RawRequest&) {
      return RawResponse{200, c.answers.at(index)};
    });
    ScopedEnv api("QNL_API_URL", server.url());
    // The same file is listed once per answer; repeated paths are uploaded again, not merged.
    const std::vector<std::string> paths(c.answers.size(), (dir.path() / "a.txt").string());
    const auto report = upload_documents("u", paths);
    ASSERT_TRUE(report.ok()) << c.name << ": " << report.error().message;
    EXPECT_EQ(report->items_ingested, c.total) << c.name;
  }
}

TEST(UploadDocuments, FirstFailureEndsTheCall) {
  TempDir dir;
  write_file(dir.path() / "a.pdf", "a");
  write_file(dir.path() / "b.pdf", "b");
  write_file(dir.path() / "c.pdf", "c");
  ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  const std::string a = (dir.path() / "a.pdf").string();
  const std::string b = (dir.path() / "b.pdf").string();
  const std::string c = (dir.path() / "c.pdf").string();
  const std::string missing = (dir.path() / "missing.pdf").string();
  const std::string pipe = (dir.path() / "pipe").string();

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    RawResponse first_answer;
    Error::Kind kind;
    std::string message_prefix;
    size_t requests;
  } cases[] = {
      {"413 on the first of three",
       {a, b, c},
       {413, "too big"},
       Error::Kind::http_error,
       "backend 413 Payload Too Large uploading a.pdf: too big",
       1},
      {"500 with empty body",
       {a, b},
       {500, ""},
       Error::Kind::http_error,
       "backend 500 Internal Server Error uploading a.pdf: ",
       1},
      {"empty 2xx body",
       {a, b},
       {200, ""},
       Error::Kind::http_error,
       "error decoding response body: ",
       1},
      {"2xx body not JSON",
       {a, b},
       {201, "oops"},
       Error::Kind::http_error,
       "error decoding response body: ",
       1},
      {"missing file",
       {missing},
       {200, "{}"},
       Error::Kind::read_error,
       missing + ": No such file or directory",
       0},
      {"fifo is refused without hanging",
       {pipe},
       {200, "{}"},
       Error::Kind::read_error,
       pipe + ": not a regular file",
       0},
  };
  for (const auto& k : cases) {
    RawHttpServer server([&](size_t index, const RawRequest&) {
      return index == 0 ? k.first_answer : RawResponse{200, "{}"};
    });
    ScopedEnv api("QNL_API_URL", server.url());
    const auto report = upload_documents("u", k.paths);
    ASSERT_FALSE(report.ok()) << k.name;
    EXPECT_EQ(report.error().kind, k.kind) << k.name << ": " << report.error().message;
    EXPECT_EQ(report.error().message.rfind(k.message_prefix, 0), 0u)
        << k.name << ": " << report.error().message;
    EXPECT_EQ(server.requests().size(), k.requests) << k.name;
  }
}

TEST(UploadDocuments, NoPathsSendsNothingAndNoBackendIsNeeded) {
  // An empty list must succeed without contacting the backend, so an address with no server behind
  // it does no harm.
  ScopedEnv api("QNL_API_URL", "http://127.0.0.1:1");
  const auto report = upload_documents("u", {});
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->items_ingested, 0u);
  EXPECT_EQ(report->source, "document");
}

TEST(UploadDocuments, UnreachableBackendIsAnHttpError) {
  ScopedEnv api("QNL_API_URL", "http://127.0.0.1:1");
  TempDir dir;
  write_file(dir.path() / "a.txt", "a");
  const auto report = upload_documents("u", {(dir.path() / "a.txt").string()});
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind, Error::Kind::http_error);
  // The wording depends on the network library, so the text only has to be present.
  EXPECT_FALSE(report.error().message.empty());
}

TEST(IngestDocuments, BridgeAnswersTheReportAndErrorObjects) {
  RawHttpServer server(answer_all({200, R"({"raw_items_ingested":3})"}));
  ScopedEnv api("QNL_API_URL", server.url());
  TempDir dir;
  write_file(dir.path() / "a.md", "a");
  const std::string good = (dir.path() / "a.md").string();
  const std::string missing = (dir.path() / "gone").string();

  const auto call = [](const OrderedJson& args) {
    Runtime runtime;
    CommandBridge bridge(runtime, [](const std::function<void()>& run) { run(); });
    std::promise<std::pair<bool, OrderedJson>> answered;
    auto future = answered.get_future();
    bridge.handle("ingest_documents", args, [&](bool ok, const OrderedJson& v) {
      answered.set_value({ok, v});
    });
    return future.get();
  };
  const auto [ok, report] = call({{"userId", "u"}, {"paths", {good, good}}});
  EXPECT_TRUE(ok);
  EXPECT_EQ(report["source"], "document");
  EXPECT_EQ(report["items_ingested"], 6);
  EXPECT_EQ(report.size(), 3u);

  const auto [failed, error] = call({{"userId", "u"}, {"paths", {missing}}});
  EXPECT_FALSE(failed);
  EXPECT_EQ(error.dump(), OrderedJson({{"kind", "read_error"},
                                       {"message", missing + ": No such file or directory"}})
                              .dump());
}

}  // namespace
}  // namespace qnl
