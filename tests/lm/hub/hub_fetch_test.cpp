// fetch_model against a fake hub on loopback that answers as the real one does: the revision
// and tree listings, and the files with ranges, cuts and wrong bytes on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hub/file_digest.h"
#include "hub/hub_fetch.h"
#include "test_support.h"

namespace qnl::lm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qnl::testing::RecordedRequest;
using qnl::testing::RecordingServer;
using qnl::testing::ScopedEnv;
using qnl::testing::TempDir;

constexpr char kModel[] = "test-org/tiny-model";
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";

// A linear congruential generator with a fixed seed, so each run gets the same bytes. The state
// wraps at 32 bits and the top 8 bits become the output. Varied content matters for resuming: a
// range appended at the wrong offset gives a file that differs.
std::string pseudo_random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// a comparison with real content fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A model of four files (no generation_config.json) served as the hub serves them.
struct FakeHub {
  // The map sorts by name, which fixes the order of both listings: config.json, model.safetensors,
  // tokenizer.json, tokenizer_config.json. Several tests rely on config.json being first and
  // tokenizer_config.json last.
  std::map<std::string, std::string> files = {
      {"config.json", R"({"architectures": ["LlamaForCausalLM"]})"},
      {"model.safetensors", pseudo_random_bytes(300'000)},
      {"tokenizer.json", R"({"model": {"type": "BPE"}})"},
      {"tokenizer_config.json", "{}"},
  };
  // The switches are atomic because a test sets them on its own thread while the server's handlers
  // read them on others.
  std::atomic<int> cuts_left{0};     // file answers to cut after half their bytes
  std::atomic<bool> corrupt{false};  // serve model.safetensors with one byte changed
  // Makes the tree listing answer 500, which leaves the headers of the file answers as the source
  // of checksums.
  std::atomic<bool> tree_fails{false};
  // Declared last on purpose: the handler uses the members above, so they must exist before the
  // server starts, and since members are destroyed in reverse order the server goes first.
  RecordingServer server{[this](const httplib::Request& request, httplib::Response& response) {
    answer(request, response);
  }};

  // Routes by exact path: the revision listing turns main into a commit, and the tree and the
  // files are served only under that commit. Whatever else is asked for gets a 404, including
  // another model's name.
  void answer(const httplib::Request& request, httplib::Response& response) {
    const std::string api = std::string("/api/models/") + kModel;
    if (request.path == api + "/revision/main") {
      // README.md is listed but has no entry in files, so a request for it would be answered with
      // 404.
      json siblings = json::array({{{"rfilename", "README.md"}}});
      for (const auto& [name, bytes] : files) siblings.push_back({{"rfilename", name}});
      response.set_content(json{{"sha", kCommit}, {"siblings", siblings}}.dump(),
                           "application/json");
      return;
    }
    if (request.path == api + "/tree/" + kCommit) {
      if (tree_fails) {
        response.status = 500;
        return;
      }
      json entries = json::array();
      for (const auto& [name, bytes] : files) entries.push_back(tree_entry(name, bytes));
      response.set_content(entries.dump(), "application/json");
      return;
    }
    const std::string prefix = std::string("/") + kModel + "/resolve/" + kCommit + "/";
    // rfind with position 0 is a "starts with" test. It has to come first: substr runs only when
    // the prefix matched, so it cannot start past the end of a shorter path.
    if (request.path.rfind(prefix, 0) != 0 || !files.count(request.path.substr(prefix.size()))) {
      response.status = 404;
      return;
    }
    const std::string name = request.path.substr(prefix.size());
    // A copy, so that corrupting the answer leaves the content in files, which the tests compare
    // against, as it was.
    std::string bytes = files.at(name);
    const bool lfs = name == "model.safetensors";
    // The checksum is taken before the byte is changed below, so a corrupt answer still announces
    // the digest of the right content. The large file gets a sha256 in X-Linked-Etag, the others a
    // git blob SHA-1 in ETag.
    response.set_header(lfs ? "X-Linked-Etag" : "ETag",
                        "\"" +
                            (lfs ? bytes_digest(bytes, DigestKind::sha256)
                                 : bytes_digest(bytes, DigestKind::git_blob_sha1)) +
                            "\"");
    // Flips one bit and keeps the size, so a length check cannot notice it.
    if (lfs && corrupt) bytes[1000] ^= 1;
    // fetch_sub returns the value before the subtraction: with cuts_left at 1 the first file
    // answer sees 1 and is cut, the next sees 0 and is whole. The counter goes on below zero with
    // each further answer, so tests assign it a value and do not add to it.
    const bool cut = cuts_left.fetch_sub(1) > 0;
    // Given the full size, httplib works out a Range request itself and calls the provider with
    // the matching offset and length. The lambda holds its own copy of the bytes because it runs
    // after this function has returned.
    response.set_content_provider(
        bytes.size(), "application/octet-stream",
        [bytes, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // A cut sends up to the middle of what was asked, then drops the connection.
          const std::size_t stop = cut ? offset + length / 2 : offset + length;
          // For the 39 bytes of config.json a cut sends 39 / 2 = 19. When one byte is left it
          // sends 1 / 2 = 0, so a file whose answers are all cut never becomes whole.
          sink.write(bytes.data() + offset, stop - offset);
          // Returning false makes httplib give up the answer, so the client gets fewer bytes than
          // the announced length.
          return !cut;
        });
  }

  // Each entry carries a git blob SHA-1 as its oid; the large file also has an lfs object with the
  // sha256, the digest that the checksum test expects to see named in the error.
  static json tree_entry(const std::string& name, const std::string& bytes) {
    json entry = {{"type", "file"},
                  {"path", name},
                  {"size", bytes.size()},
                  {"oid", bytes_digest(bytes, DigestKind::git_blob_sha1)}};
    if (name == "model.safetensors") {
      entry["lfs"] = {{"oid", bytes_digest(bytes, DigestKind::sha256)}, {"size", bytes.size()}};
    }
    return entry;
  }

  // Leaves out the revision and tree listings, so tests can count downloads without depending on
  // how often the listings are asked for.
  std::vector<RecordedRequest> file_requests() const {
    std::vector<RecordedRequest> found;
    for (auto& request : server.requests()) {
      if (request.path.find("/resolve/") != std::string::npos) found.push_back(request);
    }
    return found;
  }
};

// gtest builds a new fixture for each test, so the hub's switches, the folder and the recorded
// progress start fresh.
class HubFetchTest : public ::testing::Test {
 protected:
  // Points a fetch at the fake hub and the temporary folder. The callback keeps a pointer to the
  // fixture, so the options must not be used after it is gone.
  FetchOptions options() {
    FetchOptions options;
    options.endpoint = hub_.server.url();
    options.models_root = root_.path();
    options.on_progress = [this](const FetchProgress& progress) { progress_.push_back(progress); };
    return options;
  }
  fs::path folder() const { return root_.path() / "test-org" / "tiny-model" / kCommit; }
  // The state a successful fetch must leave: each file byte for byte under its own name, no .part
  // beside it, no file for the absent generation_config.json, and the .complete mark.
  void expect_whole_model() const {
    for (const auto& [name, bytes] : hub_.files) {
      EXPECT_EQ(read_file(folder() / name), bytes) << name;
      EXPECT_FALSE(fs::exists(folder() / (name + ".part"))) << name;
    }
    EXPECT_FALSE(fs::exists(folder() / "generation_config.json"));
    EXPECT_TRUE(fs::exists(folder() / ".complete"));
  }

  FakeHub hub_;
  TempDir root_;
  std::vector<FetchProgress> progress_;
};

TEST_F(HubFetchTest, DownloadsTheWholeModelIntoItsCommitFolder) {
  auto fetched = fetch_model(kModel, options());
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  EXPECT_EQ(*fetched, folder());
  expect_whole_model();
  ASSERT_FALSE(progress_.empty());
  std::uint64_t total = 0;
  for (const auto& [name, bytes] : hub_.files) total += bytes.size();
  EXPECT_EQ(progress_.back().total, total);
  // The last report must not exceed the total, but need not reach it.
  EXPECT_LE(progress_.back().done, total);
  EXPECT_EQ(progress_.back().file, "tokenizer_config.json");
}

TEST_F(HubFetchTest, SendsNothingButTheModelsName) {
  // Both values are planted in the environment so that the search through the headers below has
  // something to find if they leak.
  const ScopedEnv token("HF_TOKEN", "hf_secret_token_value");
  const ScopedEnv user("USER", "someone-private");
  ASSERT_TRUE(fetch_model(kModel, options()).ok());
  for (const auto& request : hub_.server.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.headers.count("Authorization"), 0u) << request.path;
    EXPECT_EQ(request.headers.count("Cookie"), 0u) << request.path;
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find("hf_secret"), std::string::npos) << name;
      EXPECT_EQ(value.find("someone-private"), std::string::npos) << name;
    }
  }
}

TEST_F(HubFetchTest, ResumesACutDownloadWithARangeRequest) {
  // With config.json fetched first, 19 of its 39 bytes arrive and the rest should be asked for as
  // "bytes=19-".
  hub_.cuts_left = 1;  // the first file answer stops half way
  auto fetched = fetch_model(kModel, options());
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  expect_whole_model();
  const auto requests = hub_.file_requests();
  // A range from byte 0 asks for the whole file, so it does not count as resuming.
  const auto resumed = std::count_if(requests.begin(), requests.end(), [](const auto& request) {
    return request.headers.count("Range") == 1 &&
           request.headers.find("Range")->second != "bytes=0-";
  });
  EXPECT_EQ(resumed, 1);
}

TEST_F(HubFetchTest, ACutThatLastsLeavesOnlyAPartFileThatTheNextFetchResumes) {
  // Has to exceed the number of file requests one fetch makes, or the cuts would run out and the
  // fetch would succeed.
  hub_.cuts_left = 100;
  auto fetched = fetch_model(kModel, options());
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind, Error::Kind::http_error);
  EXPECT_FALSE(fs::exists(folder() / ".complete"));
  // The first file in order is config.json; neither it nor any other is under its own name.
  for (const auto& [name, bytes] : hub_.files) EXPECT_FALSE(fs::exists(folder() / name)) << name;
  ASSERT_TRUE(fs::exists(folder() / "config.json.part"));
  const auto kept = fs::file_size(folder() / "config.json.part");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, hub_.files["config.json"].size());

  hub_.cuts_left = 0;
  auto again = fetch_model(kModel, options());
  ASSERT_TRUE(again.ok()) << again.error().message;
  expect_whole_model();
  const auto requests = hub_.file_requests();
  // The second fetch must go on exactly at the size found on disk: a lower start would repeat
  // bytes, a higher one would leave a hole.
  const auto range = "bytes=" + std::to_string(kept) + "-";
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const auto& request) {
    return request.headers.count("Range") == 1 && request.headers.find("Range")->second == range;
  }));
}

TEST_F(HubFetchTest, APartFileThatIsWholeIsCheckedNotFetchedAgain) {
  // As left by a stop between the last byte and the check.
  qnl::testing::write_file(folder() / "model.safetensors.part", hub_.files["model.safetensors"]);
  // One that is longer than the file is: fetched again from the start.
  qnl::testing::write_file(folder() / "config.json.part", hub_.files["config.json"] + "extra");
  auto fetched = fetch_model(kModel, options());
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  expect_whole_model();
}

TEST_F(HubFetchTest, FilesThatDoNotMatchTheHubsChecksumAreRefusedAndNotKept) {
  // The second round makes the tree listing fail, so the expected checksum has to come from the
  // headers of the file answer.
  for (const bool from_headers : {false, true}) {
    SCOPED_TRACE(from_headers ? "checksum from the resolve headers" : "checksum from the tree");
    hub_.tree_fails = from_headers;
    hub_.corrupt = true;
    auto fetched = fetch_model(kModel, options());
    ASSERT_FALSE(fetched.ok());
    EXPECT_NE(fetched.error().message.find("model.safetensors"), std::string::npos)
        << fetched.error().message;
    EXPECT_NE(fetched.error().message.find("sha256"), std::string::npos) << fetched.error().message;
    EXPECT_FALSE(fs::exists(folder() / "model.safetensors"));
    // The corrupt file has its full size, so a kept .part would look finished to the next fetch
    // and fail the same check again.
    EXPECT_FALSE(fs::exists(folder() / "model.safetensors.part"));
    EXPECT_FALSE(fs::exists(folder() / ".complete"));

    hub_.corrupt = false;
    auto fixed = fetch_model(kModel, options());
    ASSERT_TRUE(fixed.ok()) << fixed.error().message;
    expect_whole_model();
    // The fetch above completed the folder, and a complete folder is not downloaded again. Without
    // this the second round would never see the corrupt bytes.
    fs::remove_all(root_.path() / "test-org");
  }
}

TEST_F(HubFetchTest, ACompleteFolderIsNotDownloadedAgain) {
  ASSERT_TRUE(fetch_model(kModel, options()).ok());
  const auto first = hub_.file_requests().size();
  auto again = fetch_model(kModel, options());
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(*again, folder());
  // Only file requests are compared; asking the hub again which commit main names is allowed.
  EXPECT_EQ(hub_.file_requests().size(), first);

  // Without the hub, the folder the revision named last time still serves.
  FetchOptions offline = options();
  // The server is a temporary, destroyed at the end of this statement, so the fetch gets an
  // address whose server is already gone.
  offline.endpoint = qnl::testing::SilentServer().url();
  auto without_hub = fetch_model(kModel, offline);
  ASSERT_TRUE(without_hub.ok()) << without_hub.error().message;
  EXPECT_EQ(*without_hub, folder());
}

TEST_F(HubFetchTest, ADownloadedFileIsKeptWhenALaterOneFails) {
  hub_.corrupt = true;
  ASSERT_FALSE(fetch_model(kModel, options()).ok());
  // config.json comes before model.safetensors, so it was checked and renamed before the corrupt
  // file ended the fetch.
  ASSERT_TRUE(fs::exists(folder() / "config.json"));
  hub_.corrupt = false;
  const auto before = hub_.file_requests().size();
  ASSERT_TRUE(fetch_model(kModel, options()).ok());
  const auto requests = hub_.file_requests();
  // The slash before the name keeps tokenizer_config.json from matching. This suffix has 53
  // characters, while the paths of files under the commit start with 69, so the subtraction below
  // does not go under zero.
  const std::string config = std::string("/") + kCommit + "/config.json";
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].path.substr(requests[i].path.size() - config.size()), config);
  }
}

TEST_F(HubFetchTest, TheFolderFollowsXdgDataHomeAndTheEndpointHfEndpoint) {
  const ScopedEnv data_home("XDG_DATA_HOME", root_.path().string());
  // The added slash must not be doubled when paths are joined: the fake hub compares whole paths
  // and would answer 404.
  const ScopedEnv endpoint("HF_ENDPOINT", hub_.server.url() + "/");
  FetchOptions defaults;
  auto fetched = fetch_model(kModel, defaults);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  EXPECT_EQ(*fetched, root_.path() / "quenloft" / "models" / "test-org" / "tiny-model" / kCommit);
}

TEST_F(HubFetchTest, UnknownModelsAndUnsafeAddressesAreRefused) {
  auto unknown = fetch_model("test-org/other-model", options());
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message.find("no public model test-org/other-model"), std::string::npos)
      << unknown.error().message;

  FetchOptions plain = options();
  // A plain http address that is not loopback, unlike the fake hub's.
  plain.endpoint = "http://hub.example.org";
  auto refused = fetch_model(kModel, plain);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("must be https"), std::string::npos);
}

TEST_F(HubFetchTest, BadIdsAndRevisionsAreRefusedBeforeAnyRequest) {
  // An id becomes both a folder path and a part of the URL, so extra separators, dot segments,
  // escapes, spaces, control characters and non-ASCII letters are refused.
  const char* bad_ids[] = {
      "",           "no-slash",  "a/b/c",       "../etc",          "org/..",
      "org/.",      "./name",    "org/.hidden", "org/-dash",       "org/",
      "/name",      "org/na me", "org/na%2Fme", "org\\name/x",     "org/name\n",
      "org/na..me", "org/näme",  "/etc/passwd", "org/name/../../x"};
  for (const char* id : bad_ids) {
    EXPECT_FALSE(check_model_id(id).ok()) << id;
    // fetch_model has to apply the check itself, as callers may not have called check_model_id.
    EXPECT_FALSE(fetch_model(id, options()).ok()) << id;
  }
  EXPECT_FALSE(check_model_id("org/" + std::string(97, 'a')).ok());
  for (const char* id : {"HuggingFaceTB/SmolLM2-135M-Instruct", "a/b", "org_1/name.v2-x"}) {
    EXPECT_TRUE(check_model_id(id).ok()) << id;
  }
  for (const char* revision : {"", "../main", "main branch", "/main", "a\nb"}) {
    FetchOptions bad = options();
    bad.revision = revision;
    EXPECT_FALSE(fetch_model(kModel, bad).ok()) << revision;
  }
  // Covers both loops above: no bad id or revision reached the hub, not even for a listing, and
  // the next line shows that no folder was made.
  EXPECT_TRUE(hub_.server.requests().empty());
  EXPECT_FALSE(fs::exists(root_.path() / "test-org"));
}

}  // namespace
}  // namespace qnl::lm
