/*
 * Takes a user's source material in over HTTP and reports what the service holds for that user.
 * Material arrives either as a JSON item batch, read in blocks, or as one uploaded document, split
 * into paragraphs that become items. Both paths check their input first, then store the items, add
 * an audit entry with the counts and id ranges, and reply with the counts. A failed store ends the
 * request before the audit entry; the result of the audit append itself is ignored. The status
 * route only reads.
 */
#include "http/source_routes.h"

#include "common/unicode_text.h"
#include "extract/document_text.h"
#include "http/connection_cut.h"
#include "http/item_batch.h"
#include "http/json_reply.h"
#include "http/route_params.h"

namespace qnl::backend {
namespace {

// Text for the 415 message only. detect_format makes the decision, so the two have to be kept in
// step.
constexpr const char* kSupportedFormats = "txt, md, markdown, mdx, rtf, pdf, docx";

// Ranges {5, 9} and {12, 12} become [[5,9],[12,12]]. Starting from array() makes an empty list
// come out as [] and not null.
nlohmann::ordered_json ranges_json(const StoreCounts& counts) {
  nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
  for (const auto& [from, to] : counts.id_ranges) ranges.push_back({from, to});
  return ranges;
}

// The last path component of the name the client gave, as valid UTF-8 text.
std::string clean_filename(const std::string& given) {
  // Both separators count, so "C:\docs\a.txt" and "docs/a.txt" both give "a.txt". A name ending in
  // a separator leaves nothing and falls back to "upload" below.
  std::string name = given;
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
    name.erase(0, slash + 1);
  // The limit is in bytes and applies after the path is cut off. Invalid UTF-8 has to go because
  // the name ends up in JSON, and nlohmann's dump throws on it by default.
  if (name.empty() || !is_valid_utf8(name) || name.size() > 255) return "upload";
  for (char& c : name) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and non-ASCII
    // letters would be blanked. Multi-byte UTF-8 has no byte below 0x20, so the name stays valid.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return name;
}

// An optional text field of the form. A missing, empty, invalid or over-long value (more than 256
// bytes) quietly gives `fallback`; the client is not told.
std::string form_text(const httplib::Request& req, const char* field, const std::string& fallback) {
  if (!req.has_file(field)) return fallback;
  std::string value = req.get_file_value(field).content;
  if (value.empty() || !is_valid_utf8(value) || value.size() > 256) return fallback;
  return value;
}

// The service is short of memory for this request now; the same request may pass later.
void reply_out_of_memory(httplib::Response& res, const std::string& message) {
  res.set_header("Retry-After", "5");
  reply_error(res, 503, message);
}

// A batch is read straight into blocks the parser frees as it goes: the body is never held
// whole beside the items made from it.
void post_items(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& read_body, ServiceContext& service) {
  const auto user = user_param(req, res);
  if (!user) {
    // The body is read (and dropped) all the same: the connection's next request follows it.
    read_body([](const char*, size_t) { return true; });
    return;
  }
  ChunkedBody body;
  bool out_of_memory = false;
  const bool complete = read_body([&](const char* data, size_t size) {
    out_of_memory = !body.append(data, size);
    return !out_of_memory;
  });
  // Tested before `complete`, which is false here too, because a receiver that returns false makes
  // the read fail. In the other order a memory shortage would be reported as a truncated body.
  if (out_of_memory) {
    // The rest of the body is still coming: the answer ends the connection.
    reply_out_of_memory(res, "out of memory reading the body");
    answer_and_end_connection(req, res, {{"Cache-Control", "no-store"}});
    return;
  }
  if (!complete) return reply_error(res, 400, "body: ended before its Content-Length");
  auto batch = parse_item_batch(body);
  if (!batch) {
    // read_error means the client's JSON is at fault. Any other kind is answered as a passing
    // shortage that the client may retry, so a new error kind in the parser needs a decision here.
    if (batch.error().kind == Error::Kind::read_error)
      return reply_error(res, 400, batch.error().message);
    return reply_out_of_memory(res, batch.error().message);
  }
  // Every stored kind must be one that DELETE …/sources/{kind} can name.
  if (!is_source_kind(batch->kind))
    return reply_error(res, 400, std::string("kind: expected ") + kSourceKindForm);
  auto stored = service.items->store_batch(*user, batch->kind, batch->source_id, batch->items);
  if (!stored) return reply_internal(res, stored.error());
  (void)service.audit->append(*user, "items_stored",
                              {{"kind", batch->kind},
                               {"source_id", batch->source_id},
                               {"received", batch->items.size()},
                               {"accepted", stored->accepted},
                               {"duplicates", stored->duplicates},
                               {"unreadable_timestamps", batch->unreadable_timestamps},
                               {"item_id_ranges", ranges_json(*stored)}});
  // "items" is the number received. The id ranges go to the audit entry, not to the client.
  reply_json(res, 200,
             {{"kind", batch->kind},
              {"source_id", batch->source_id},
              {"items", batch->items.size()},
              {"accepted", stored->accepted},
              {"duplicates", stored->duplicates},
              {"unreadable_timestamps", batch->unreadable_timestamps}});
}

// Unlike post_items, this works on a body httplib has already parsed into memory. The checks run
// from form to content: 400 for a bad form, 415 for an unknown format, 422 for a document that
// gives no text. Nothing is stored until all have passed.
void post_upload(const httplib::Request& req, httplib::Response& res, ServiceContext& service) {
  const auto user = user_param(req, res);
  if (!user) return;
  if (!req.is_multipart_form_data())
    return reply_error(res, 400, "body: expected multipart/form-data");
  if (!req.has_file("file")) return reply_error(res, 400, "file: missing");
  const httplib::MultipartFormData file = req.get_file_value("file");
  // From here on only the cleaned name is used: for the format, the messages, the record and the
  // items.
  const std::string filename = clean_filename(file.filename);
  const auto format = detect_format(filename, file.content);
  if (!format) {
    // For "notes.xyz" the message starts: cannot read ".xyz" files (notes.xyz).
    const std::string ext = file_extension(filename);
    const std::string what = ext.empty() ? "a file with no extension" : "\"." + ext + "\" files";
    return reply_error(
        res, 415, "cannot read " + what + " (" + filename + "); supported: " + kSupportedFormats,
        {{"filename", filename}});
  }
  auto paragraphs = extract_paragraphs(*format, file.content);
  if (!paragraphs) {
    return reply_error(res, 422, "could not read " + filename + ": " + paragraphs.error().message,
                       {{"filename", filename}});
  }
  // Extraction can succeed and still find nothing; that is refused here, so a 200 means there were
  // paragraphs to store.
  if (paragraphs->empty()) {
    return reply_error(res, 422, "no text found in " + filename, {{"filename", filename}});
  }
  // The form's source_id and kind go into this record only. The items built next carry the file
  // name and kUploadKind instead.
  UploadRecord record{form_text(req, "source_id", "documents"), filename,
                      std::string(format_name(*format)), form_text(req, "kind", "document")};
  const auto items = upload_items(filename, *paragraphs);
  auto stored = service.items->store_upload(*user, record, items);
  if (!stored) return reply_internal(res, stored.error());
  (void)service.audit->append(*user, "upload_stored",
                              {{"kind", kUploadKind},
                               {"source_id", record.source_id},
                               {"format", record.format},
                               {"bytes", file.content.size()},
                               {"received", items.size()},
                               {"accepted", stored->accepted},
                               {"duplicates", stored->duplicates},
                               {"item_id_ranges", ranges_json(*stored)}});
  reply_json(res, 200,
             {{"raw_items_ingested", items.size()},
              {"accepted", stored->accepted},
              {"duplicates", stored->duplicates},
              {"filename", filename},
              {"format", record.format}});
}

// The parts are read one after another, so a change in between may show in one and not in another.
// If any store read fails, the whole request fails; no partial status is sent.
void get_status(const httplib::Request& req, httplib::Response& res, ServiceContext& service,
                const ModelSummary& model_summary) {
  const auto user = user_param(req, res);
  if (!user) return;
  auto breakdown = service.items->breakdown(*user);
  if (!breakdown) return reply_internal(res, breakdown.error());
  auto latest = service.runs->latest(*user);
  if (!latest) return reply_internal(res, latest.error());
  nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
  // Summed from the same breakdown that is listed, so the total and the kinds agree.
  int64_t total = 0;
  for (const auto& entry : *breakdown) {
    kinds.push_back({{"kind", entry.kind}, {"item_count", entry.item_count}});
    total += entry.item_count;
  }
  // Stays null for a user without runs. `latest` has two layers: the outer one is a failed read,
  // handled above, and the inner one is "no run yet".
  nlohmann::ordered_json run = nullptr;
  if (*latest) {
    const RunRecord& r = **latest;
    run = {{"job_id", r.id}, {"state", run_state_name(r.state)}, {"created_at", r.created_at}};
    // "finished_at" is present for every run, null until it is set, while "failure" appears only
    // when there is one.
    run["finished_at"] =
        r.finished_at ? nlohmann::ordered_json(*r.finished_at) : nlohmann::ordered_json();
    if (r.failure) run["failure"] = *r.failure;
  }
  auto chat_messages = service.chats->count(*user);
  if (!chat_messages) return reply_internal(res, chat_messages.error());
  reply_json(res, 200,
             {{"user_id", *user},
              {"raw_source_breakdown", kinds},
              {"total_items", total},
              {"latest_run", run},
              {"chat_messages", *chat_messages},
              {"model", model_summary ? model_summary(*user) : nlohmann::ordered_json()}});
}

}  // namespace

// Makes one item per paragraph, in document order, all sharing the file name as source_id.
std::vector<SourceItem> upload_items(const std::string& filename,
                                     const std::vector<std::string>& paragraphs) {
  std::string stem = filename;
  // Cuts only the last extension: "report.v2.pdf" gives "report.v2". A name whose only dot comes
  // first, such as ".notes", is kept whole, so the subject is not empty.
  if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.erase(dot);
  std::vector<SourceItem> items;
  items.reserve(paragraphs.size());
  for (const std::string& paragraph : paragraphs) {
    SourceItem item;
    item.source_type = std::string(kUploadKind);
    item.source_id = filename;
    item.content = paragraph;
    item.is_user = true;
    item.subject = stem;
    item.metadata["filename"] = filename;
    items.push_back(std::move(item));
  }
  return items;
}

// The handlers keep a reference to `service`, so it must outlive the server's use of them. In each
// pattern the user id is group 1, the default that user_param reads.
void register_source_routes(httplib::Server& server, ServiceContext& service,
                            ModelSummary model_summary) {
  // The third parameter selects httplib's content-reader form, which hands over the body unread;
  // post_items relies on that to take it in blocks.
  server.Post(R"(/v1/users/([^/]+)/sources/items)",
              [&service](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& read_body) {
                post_items(req, res, read_body, service);
              });
  server.Post(R"(/v1/users/([^/]+)/sources/upload)",
              [&service](const httplib::Request& req, httplib::Response& res) {
                post_upload(req, res, service);
              });
  server.Get(R"(/v1/users/([^/]+)/status)",
             [&service, model_summary = std::move(model_summary)](const httplib::Request& req,
                                                                  httplib::Response& res) {
               get_status(req, res, service, model_summary);
             });
}

}  // namespace qnl::backend
