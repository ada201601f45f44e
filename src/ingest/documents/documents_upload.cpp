#include "ingest/documents/documents_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/http_status.h"
#include "common/unique_fd.h"
#include "core/backend_client.h"
#include "core/http_client.h"
#include "ingest/documents/document_folders.h"
#include "ingest/documents/document_names.h"

namespace qnl {

namespace {

struct CurlMimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;

std::string os_error(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// An open picked file whose bytes libcurl pulls into the request body as it sends.
struct DocumentStream {
  explicit DocumentStream(int raw_fd) : fd(raw_fd) {}
  UniqueFd fd;
  uint64_t size = 0;
  uint64_t offset = 0;
  std::string failure;  // set when reading broke off mid-request
};

size_t read_document(char* buffer, size_t size, size_t count, void* user) {
  auto* stream = static_cast<DocumentStream*>(user);
  const uint64_t remaining = stream->size - stream->offset;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(remaining, size * count));
  if (wanted == 0) return 0;
  while (true) {
    const ssize_t got = pread(stream->fd.get(), buffer, wanted, static_cast<off_t>(stream->offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      stream->failure = std::strerror(errno);
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      // The body length is already on the wire; a file cut short cannot fill it.
      stream->failure = "file shrank while it was being sent";
      return CURL_READFUNC_ABORT;
    }
    stream->offset += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
}

int seek_document(void* user, curl_off_t offset, int origin) {
  auto* stream = static_cast<DocumentStream*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > stream->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  stream->offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Opens a picked file for streaming. Only regular files qualify: their size is known before
// sending, and a FIFO or device could block or never end.
Result<std::unique_ptr<DocumentStream>> open_document(const std::string& path) {
  auto stream =
      std::make_unique<DocumentStream>(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (stream->fd.get() < 0) return Error::read_error(os_error(path, errno));
  struct stat info {};
  if (fstat(stream->fd.get(), &info) != 0) return Error::read_error(os_error(path, errno));
  if (S_ISDIR(info.st_mode)) return Error::read_error(os_error(path, EISDIR));
  if (!S_ISREG(info.st_mode)) return Error::read_error(path + ": not a regular file");
  stream->size = static_cast<uint64_t>(info.st_size);
  return stream;
}

// Builds kind, source_id and file, in that order. The file part's disposition is written here
// because libcurl would otherwise add a Content-Type guessed from the file name.
Result<CurlMime> build_form(CURL* handle, std::string_view kind, const std::string& source_id,
                            const std::string& file_name, DocumentStream& stream,
                            CurlSlist& file_headers) {
  CurlMime form(curl_mime_init(handle));
  if (!form) return Error::http_error("could not create a multipart form");
  const std::string kind_text(kind);
  curl_mimepart* part = curl_mime_addpart(form.get());
  if (part == nullptr || curl_mime_name(part, "kind") != CURLE_OK ||
      curl_mime_data(part, kind_text.c_str(), CURL_ZERO_TERMINATED) != CURLE_OK) {
    return Error::http_error("could not build the multipart form");
  }
  part = curl_mime_addpart(form.get());
  if (part == nullptr || curl_mime_name(part, "source_id") != CURLE_OK ||
      curl_mime_data(part, source_id.c_str(), CURL_ZERO_TERMINATED) != CURLE_OK) {
    return Error::http_error("could not build the multipart form");
  }
  const std::string disposition =
      "Content-Disposition: form-data; name=\"file\"; filename=" + quoted_form_parameter(file_name);
  file_headers.reset(curl_slist_append(nullptr, disposition.c_str()));
  part = curl_mime_addpart(form.get());
  if (part == nullptr || !file_headers || curl_mime_name(part, "file") != CURLE_OK ||
      curl_mime_headers(part, file_headers.get(), 0) != CURLE_OK ||
      curl_mime_data_cb(part, static_cast<curl_off_t>(stream.size), read_document, seek_document,
                        nullptr, &stream) != CURLE_OK) {
    return Error::http_error("could not build the multipart form");
  }
  return form;
}

// The answer's "raw_items_ingested" when it is a non-negative integer, else 0.
uint64_t ingested_count(const nlohmann::json& answer) {
  if (!answer.is_object()) return 0;
  const auto it = answer.find("raw_items_ingested");
  if (it == answer.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

// Uploads one file on `handle`; the count the backend reports, or the error that ends the call.
Result<uint64_t> upload_document(CURL* handle, std::string_view user_id,
                                 const std::string& source_id, const std::string& path,
                                 const RequestLimits& limits, const Environment& env) {
  auto opened = open_document(path);
  if (!opened) return std::move(opened).error();
  DocumentStream& stream = **opened;
  const std::string file_name = document_file_name(path);
  const std::string_view kind = document_kind(document_extension(path));

  CurlSlist file_headers;
  auto form = build_form(handle, kind, source_id, file_name, stream, file_headers);
  if (!form) return std::move(form).error();
  const std::string url =
      env.backend_url() + "/v1/users/" + encode_path_segment(user_id) + "/sources/upload";
  // Without this libcurl asks large bodies to wait for "100 Continue", which not every
  // server sends.
  CurlSlist headers(curl_slist_append(nullptr, "Expect:"));
  set_request_url(handle, url);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, form->get());
  auto response = perform(handle, limits);
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);

  if (!stream.failure.empty()) return Error::read_error(path + ": " + stream.failure);
  if (!response) return std::move(response).error();
  if (response->status < 200 || response->status > 299) {
    return Error::http_error("backend " + status_line_text(response->status) + " uploading " +
                             file_name + ": " + response->body);
  }
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::parse_error& e) {
    std::string detail = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const size_t tag_end = detail.find("] ");
        detail.rfind("[json.exception", 0) == 0 && tag_end != std::string::npos) {
      detail.erase(0, tag_end + 2);
    }
    return Error::http_error("error decoding response body: " + detail);
  }
  return ingested_count(answer);
}

}  // namespace

Result<IngestReport> upload_documents(std::string_view user_id,
                                      const std::vector<std::string>& paths,
                                      const RequestLimits& limits, const Environment& env) {
  IngestReport report{"document", documents_source_id(std::chrono::system_clock::now()), 0};
  if (paths.empty()) return report;
  // A picked or dropped folder stands for the documents in it.
  auto files = expand_document_paths(paths, env);
  if (!files) return std::move(files).error();
  if (files->empty()) return report;
  CurlEasy handle = new_curl_handle();
  if (!handle) return Error::http_error("could not create an HTTP client");
  for (const std::string& path : *files) {
    auto count = upload_document(handle.get(), user_id, report.source_id, path, limits, env);
    if (!count) return std::move(count).error();
    // Saturate: a backend reporting absurd counts must not wrap the total round to small.
    const uint64_t room = std::numeric_limits<uint64_t>::max() - report.items_ingested;
    report.items_ingested += std::min(*count, room);
  }
  return report;
}

}  // namespace qnl
