/*
 * Brings a model's files into a folder named by commit and returns that folder. fetch_model checks
 * the names, asks the hub which commit the revision means, takes a lock, and runs fetch_file for
 * the wanted files one after another. A file is downloaded to a .part name, compared with the
 * hub's digest and then renamed. The .complete marker is written after the last file, and its
 * presence alone makes later calls skip the download. A small file under refs remembers the commit
 * for a revision, which lets a later call work when the hub can't be reached.
 */
#include "hub/hub_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

#include "common/unique_fd.h"
#include "hub/file_digest.h"
#include "hub/hub_http.h"
#include "hub/hub_listing.h"

namespace qnl::lm {
namespace {

namespace fs = std::filesystem;

constexpr char kPublicHub[] = "https://huggingface.co";
constexpr char kCompleteMarker[] = ".complete";
constexpr int kAttempts = 4;  // per file; each after the first resumes where the last stopped
// Progress is reported in steps of at least 1 MiB, since the write callback runs far more often
// than a display needs.
constexpr std::uint64_t kProgressStep = std::uint64_t{1} << 20;

struct HubFile {
  const char* name;
  bool required;
};
constexpr std::array<HubFile, 5> kFiles = {{
    {"config.json", true},
    {"model.safetensors", true},
    {"tokenizer.json", true},
    {"tokenizer_config.json", false},
    {"generation_config.json", false},
}};

struct Endpoint {
  std::string base;  // without a trailing slash
  HubTransport transport;
};

// Checks one side of "org/name". The accepted characters need no escaping, because the id is put
// into URLs and folder paths as it stands.
Status check_name_part(std::string_view part, const std::string& model_id) {
  const auto fail = [&](const char* why) {
    return Error::read_error("model id \"" + model_id + "\": " + why);
  };
  if (part.empty() || part.size() > 96) return fail("each part must be 1 to 96 characters");
  for (const char c : part) {
    // isalnum is undefined for negative values, which a plain char above 127 can be.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) == 0 && c != '.' && c != '_' && c != '-') {
      return fail("only letters, digits, '.', '_' and '-' may appear in a part");
    }
  }
  if (part.front() == '.' || part.front() == '-') return fail("a part starts with '.' or '-'");
  // The test above stops a part that is ".." itself; this one also stops "a..b".
  if (part.find("..") != std::string_view::npos) return fail("\"..\" is not allowed");
  return Ok{};
}

// Slashes inside are accepted because git branch and ref names have them, as in "refs/pr/1". Such
// a revision is escaped before it becomes a file name or part of a URL.
Status check_revision(const std::string& revision) {
  const bool safe = !revision.empty() && revision.size() <= 128 &&
                    revision.find_first_not_of(
                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                        "0123456789._-/") == std::string::npos &&
                    revision.find("..") == std::string::npos && revision.front() != '/';
  if (!safe)
    return Error::read_error("revision \"" + revision + "\" is not a branch, tag or commit");
  return Ok{};
}

// Picks the hub address in the order options, HF_ENDPOINT, public hub, and settles which protocols
// the transport may use. Trailing slashes are dropped because the callers append paths that begin
// with one.
Result<Endpoint> resolve_endpoint(const FetchOptions& options) {
  std::string base = options.endpoint;
  if (base.empty()) {
    const char* env = std::getenv("HF_ENDPOINT");
    // An HF_ENDPOINT that is set but empty counts as not set.
    base = env != nullptr && *env != '\0' ? env : kPublicHub;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto fail = [&]() {
    return Error::read_error("hub address \"" + base +
                             "\" must be https:// (http:// only on this machine)");
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // Both start as null so that the failure branch can free them whichever call failed; curl_free
  // accepts null.
  char* scheme = nullptr;
  char* host = nullptr;
  // With flags of 0 curl adds no default scheme, so an address such as "localhost:8080/x" does not
  // silently become http.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    curl_free(scheme);
    curl_free(host);
    return fail();
  }
  // Copied so that curl's own strings can be released before the checks below, which have several
  // ways out.
  const std::string scheme_text = scheme;
  const std::string host_text = host;
  curl_free(scheme);
  curl_free(host);
  Endpoint endpoint{base, {}};
  if (scheme_text == "http") {
    // The host is compared exactly, and curl returns an IPv6 host with its brackets, hence
    // "[::1]".
    if (host_text != "127.0.0.1" && host_text != "localhost" && host_text != "[::1]") {
      return fail();
    }
    endpoint.transport.allow_plain_http = true;
  } else if (scheme_text != "https") {
    return fail();
  }
  return endpoint;
}

Result<fs::path> models_root(const FetchOptions& options) {
  if (!options.models_root.empty()) return options.models_root;
  // The XDG rule: a relative XDG_DATA_HOME is ignored.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME is not absolute either and falls through to HOME.
  if (data_home != nullptr && fs::path(data_home).is_absolute()) {
    return fs::path(data_home) / "quenloft" / "models";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || !fs::path(home).is_absolute()) {
    return Error::read_error("no models folder: neither XDG_DATA_HOME nor HOME is set");
  }
  return fs::path(home) / ".local" / "share" / "quenloft" / "models";
}

// The commit a revision named when it was last fetched, for use without the network.
fs::path ref_file(const fs::path& model_dir, const std::string& revision) {
  // Escaping keeps the name a single path component: "refs/pr/1" becomes the file "refs%2Fpr%2F1"
  // and not nested folders.
  return model_dir / "refs" / escape_path_segment(revision);
}

// Writes a temporary file beside the target and renames it over the target. Both are in one
// folder, so the rename stays within a file system and a reader finds the old text or the new, not
// half of it.
Status write_atomically(const fs::path& file, const std::string& text) {
  std::error_code error;
  // A failure here is not tested on its own; opening the temporary file then fails and reports it.
  fs::create_directories(file.parent_path(), error);
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the test, because a full disk may show only when the buffered text is written
    // out. The inner scope then closes the file before the rename.
    out.flush();
    if (!out) return Error::read_error(temporary.string() + ": cannot write");
  }
  fs::rename(temporary, file, error);
  if (error) return Error::read_error(file.string() + ": " + error.message());
  return Ok{};
}

std::optional<std::string> read_ref(const fs::path& model_dir, const std::string& revision) {
  std::ifstream in(ref_file(model_dir, revision));
  std::string commit;
  // Reading with >> drops the newline that was written after the commit. An empty or damaged file
  // gives nullopt, so its text is not used as a folder name.
  if (in >> commit && is_lower_hex(commit, 40)) return commit;
  return std::nullopt;
}

// The error_code overload turns a missing folder into false instead of an exception.
bool is_complete(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(folder / kCompleteMarker, error);
}

std::string hub_error(const std::string& model_id, const std::string& what, long status) {
  // These three are reported alike: a model that is missing and one that needs a login are both
  // out of reach for these requests, which carry no credentials.
  if (status == 401 || status == 403 || status == 404) {
    return "the hub has no public model " + model_id + " (" + what + ": HTTP " +
           std::to_string(status) + ")";
  }
  return "the hub answered HTTP " + std::to_string(status) + " for " + model_id + " (" + what + ")";
}

// Sizes and digests from the hub's file listing of the commit; empty when it gave none.
std::map<std::string, ExpectedFile> read_tree(const Endpoint& endpoint, const std::string& model_id,
                                              const std::string& commit) {
  auto answer =
      hub_get(endpoint.base + "/api/models/" + model_id + "/tree/" + commit, endpoint.transport);
  // A missing listing does not stop the fetch. The files then start with an empty ExpectedFile,
  // and the digest has to come from the download's headers.
  if (!answer || answer->status != 200) return {};
  return parse_tree_listing(answer->body);
}

// The digest the resolve answer's headers name, when the listing named none.
void digest_from_headers(const HubAnswer& answer, ExpectedFile& expected) {
  if (!expected.digest.empty()) return;
  // The length decides the kind: 64 hex digits are taken as SHA-256 and 40 as a git blob SHA-1.
  // The linked etag goes first, and an etag of another form leaves the digest empty, which
  // fetch_file refuses.
  if (is_lower_hex(answer.linked_etag, 64)) {
    expected = {expected.size, answer.linked_etag, DigestKind::sha256};
  } else if (is_lower_hex(answer.etag, 64)) {
    expected = {expected.size, answer.etag, DigestKind::sha256};
  } else if (is_lower_hex(answer.etag, 40)) {
    expected = {expected.size, answer.etag, DigestKind::git_blob_sha1};
  }
}

// State shared by the files of one fetch_model call. The references point to that call's locals
// and arguments, so a Download must not outlive it.
struct Download {
  const Endpoint& endpoint;
  const std::string& model_id;
  const std::string& commit;
  const fs::path& folder;
  const FetchOptions& options;
  std::uint64_t done_before = 0;  // bytes of the files finished before this one
  std::uint64_t total = 0;
};

// Fetches one file to folder/name through folder/name.part; the final name appears only
// after the size and digest match.
Status fetch_file(Download& download, const std::string& name, ExpectedFile expected) {
  const fs::path final_path = download.folder / name;
  const fs::path part = download.folder / (name + ".part");
  std::error_code error;
  if (fs::is_regular_file(final_path, error)) {
    // Checked before it was renamed; checked again when the hub says what it should be.
    bool good = expected.digest.empty();
    if (!good) {
      auto digest = file_digest(final_path, expected.kind);
      good = digest.ok() && *digest == expected.digest;
    }
    if (good) {
      // Counted as done although nothing was transferred, because total includes this file's size
      // too.
      download.done_before += fs::file_size(final_path, error);
      return Ok{};
    }
    fs::remove(final_path, error);
  }
  // A part longer than the listed size can't be a prefix of the file, so resuming it is pointless.
  // One of exactly that size is kept and handled by the 416 case below.
  if (expected.size && fs::exists(part, error) && fs::file_size(part, error) > *expected.size) {
    fs::remove(part, error);
  }

  const std::string url =
      download.endpoint.base + "/" + download.model_id + "/resolve/" + download.commit + "/" + name;
  std::uint64_t reported = 0;
  const std::function<void(std::uint64_t)> on_size = [&](std::uint64_t size) {
    if (!download.options.on_progress) return;
    // With reported at 0, sizes below 1048576 are skipped, except the full listed size, so that
    // the end of a small file shows too. The mark outlives a failed attempt: if the hub restarts
    // the file from zero, reports pause until the size is a step past the old mark.
    if (size < reported + kProgressStep && (!expected.size || size != *expected.size)) return;
    reported = size;
    download.options.on_progress({name, download.done_before + size, download.total});
  };
  Result<HubAnswer> answer = Error::internal("no attempt");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Each call appends to what the part already holds, so a retry needs no offset from here.
    answer = hub_download(url, part, download.endpoint.transport, on_size);
    if (answer.ok() && answer->status == 416) {
      // Nothing after the part's end: it is whole (stopped before its check), or it is
      // longer than the file and starts again.
      if (expected.size && fs::file_size(part, error) == *expected.size) {
        // If 500 bytes are listed and the part holds 500, the request for "500-" gets 416. Status
        // 206 lets this part pass the status test below and go on to the digest check like a fresh
        // download.
        answer->status = 206;
        break;
      }
      fs::remove(part, error);
      continue;
    }
    // Only transfer failures are tried again. An answer with another status, even 500, ends the
    // loop, and so does a local error such as a failed write.
    if (answer.ok() || answer.error().kind != Error::Kind::http_error) break;
  }
  if (!answer) return std::move(answer).error();
  if (answer->status != 200 && answer->status != 206) {
    return Error::http_error(hub_error(download.model_id, name, answer->status));
  }

  digest_from_headers(*answer, expected);
  // Removes the part, since resuming wrong bytes would fail the same way on the next run. Plain
  // I/O errors below return without it and leave the part for a later resume.
  const auto refuse = [&](const std::string& why) {
    fs::remove(part, error);
    return Error::read_error(download.model_id + " " + name + ": " + why + "; not kept");
  };
  if (expected.digest.empty()) return refuse("the hub gave no checksum for it");
  const auto size = fs::file_size(part, error);
  if (error) return Error::read_error(part.string() + ": " + error.message());
  // Tested before the digest because it is cheap and gives a clearer message.
  if (expected.size && size != *expected.size) {
    return refuse(std::to_string(size) + " bytes where the hub lists " +
                  std::to_string(*expected.size));
  }
  auto digest = file_digest(part, expected.kind);
  if (!digest) return std::move(digest).error();
  if (*digest != expected.digest) {
    const char* kind = expected.kind == DigestKind::sha256 ? "sha256" : "git SHA-1";
    return refuse(std::string(kind) + " " + *digest + " is not the hub's " + expected.digest);
  }
  // The part lies in the same folder, so this is a rename and not a copy, and the final name
  // appears with its whole content.
  fs::rename(part, final_path, error);
  if (error) return Error::read_error(final_path.string() + ": " + error.message());
  download.done_before += size;
  return Ok{};
}

}  // namespace

Status check_model_id(const std::string& model_id) {
  // Exactly one slash is required. An empty side, as in "/name" or "org/", passes this test and is
  // caught by check_name_part.
  const auto slash = model_id.find('/');
  if (slash == std::string::npos || model_id.find('/', slash + 1) != std::string::npos) {
    return Error::read_error("model id \"" + model_id + "\" is not of the form org/name");
  }
  auto status = check_name_part(std::string_view(model_id).substr(0, slash), model_id);
  if (!status) return status;
  return check_name_part(std::string_view(model_id).substr(slash + 1), model_id);
}

Result<fs::path> fetch_model(const std::string& model_id, const FetchOptions& options) {
  // Both checks run before the loop begins, and the model id's error is reported first. They must
  // precede the code below, which builds paths and URLs from these strings.
  for (auto status : {check_model_id(model_id), check_revision(options.revision)}) {
    if (!status) return std::move(status).error();
  }
  auto endpoint = resolve_endpoint(options);
  if (!endpoint) return std::move(endpoint).error();
  auto root = models_root(options);
  if (!root) return std::move(root).error();
  const fs::path model_dir = *root / model_id;  // two checked parts: org/name
  const std::string& revision = options.revision;
  // A full commit hash can't move to other content, so a complete folder for it needs no request
  // to the hub.
  if (is_lower_hex(revision, 40) && is_complete(model_dir / revision)) return model_dir / revision;

  const std::string info_url =
      endpoint->base + "/api/models/" + model_id + "/revision/" + escape_path_segment(revision);
  auto info = hub_get(info_url, endpoint->transport);
  // Only a failed request falls back to the remembered commit. An HTTP error status is an answer
  // and is reported, even if a complete folder exists.
  if (!info) {
    // Offline: the folder this revision named last time, if it is whole.
    if (const auto commit = read_ref(model_dir, revision);
        commit && is_complete(model_dir / *commit)) {
      return model_dir / *commit;
    }
    return std::move(info).error();
  }
  if (info->status != 200) {
    return Error::http_error(hub_error(model_id, "revision " + revision, info->status));
  }
  auto parsed = parse_revision_info(info->body);
  if (!parsed) return Error::http_error(model_id + ": " + parsed.error().message);
  const std::string& commit = parsed->commit;
  const fs::path folder = model_dir / commit;
  // The result is ignored on purpose: losing the ref costs only the offline lookup, while the
  // model itself is whole.
  const auto remember = [&]() {
    (void)write_atomically(ref_file(model_dir, revision), commit + "\n");
  };
  if (is_complete(folder)) {
    remember();
    return folder;
  }

  const std::vector<std::string>& listed = parsed->files;
  std::vector<std::string> wanted;
  for (const auto& file : kFiles) {
    if (std::find(listed.begin(), listed.end(), file.name) != listed.end()) {
      wanted.emplace_back(file.name);
    } else if (file.required) {
      // Raised before anything is downloaded, so a model without a required file costs no
      // transfer. A missing optional file is just left out of wanted.
      return Error::read_error(model_id + " has no " + file.name +
                               " (only models in safetensors with a tokenizer.json are supported)");
    }
  }

  std::error_code error;
  // Has to come before the lock, because it also creates model_dir, where the lock file lives.
  fs::create_directories(folder, error);
  if (error) return Error::read_error(folder.string() + ": " + error.message());
  // One download of a model at a time, also across processes.
  const UniqueFd lock(::open((model_dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // Waits until another holder is done. The lock belongs to the open descriptor, so the kernel
  // drops it even when a process dies, and the .lock file left behind blocks nobody. Without it
  // two fetches could append to the same part.
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) {
    return Error::read_error((model_dir / ".lock").string() + ": cannot lock");
  }
  // Tested again because the fetch we waited for may have finished this same commit.
  if (is_complete(folder)) {
    remember();
    return folder;
  }

  const auto listing = read_tree(*endpoint, model_id, commit);
  Download download{*endpoint, model_id, commit, folder, options};
  for (const auto& name : wanted) {
    const auto it = listing.find(name);
    // Files without a listed size add nothing: with 700 listed for one file and no size for
    // another, total is 700.
    if (it != listing.end() && it->second.size) download.total += *it->second.size;
  }
  std::string marker;
  for (const auto& name : wanted) {
    const auto it = listing.find(name);
    auto status = fetch_file(download, name, it != listing.end() ? it->second : ExpectedFile{});
    // Leaves without a marker. Files already finished stay in the folder, and the next call checks
    // them instead of downloading them again.
    if (!status) return std::move(status).error();
    marker += name + "\n";
  }
  // Must stay after the loop, since is_complete looks only for this file and would otherwise
  // accept a half-filled folder.
  auto status = write_atomically(folder / kCompleteMarker, marker);
  if (!status) return std::move(status).error();
  remember();
  return folder;
}

}  // namespace qnl::lm
