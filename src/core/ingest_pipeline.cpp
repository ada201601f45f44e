#include "core/ingest_pipeline.h"

#include <type_traits>

#include "core/backend_client.h"

namespace qnl {
namespace {

// The value a reader gives, e.g. ItemBatchBody for a BatchReader.
template <typename Reader>
struct ReadOf;
// The primary template has no body, so a reader of another shape fails to compile.
template <typename T, typename... Args>
struct ReadOf<Result<T> (*)(Args...)> {
  using type = T;
};

// What an item or batch reader read: how many items it holds, and its one request.
uint64_t item_count(const std::vector<SourceItem>& items) { return items.size(); }
uint64_t item_count(const ItemBatchBody& batch) { return batch.items; }

Status post_read(const std::string& user_id, const SourceRow& source, std::vector<SourceItem> items,
                 const RequestLimits& limits, const Environment& env) {
  return post_items(user_id, std::string(source.backend_kind), std::string(source.source_id),
                    std::move(items), limits, env);
}
// The row goes unused because the body is sent just as the reader built it.
Status post_read(const std::string& user_id, const SourceRow&, const ItemBatchBody& batch,
                 const RequestLimits& limits, const Environment& env) {
  return post_batch_body(user_id, batch.body, limits, env);
}

}  // namespace

void run_ingest_pipeline(Runtime& runtime, const Environment& env, const SourceRow& source,
                         IngestRequest request, IngestDone done) {
  RequestLimits limits;
  limits.stop = runtime.stop_token();
  const Environment* world = &env;
  std::visit(
      [&](auto reader) {
        if constexpr (std::is_same_v<decltype(reader), PickedFilesUpload>) {
          runtime.run_blocking<IngestReport>(
              [reader, world, limits, user_id = std::move(request.user_id),
               paths = std::move(request.paths)] { return reader(user_id, paths, limits, *world); },
              std::move(done));
        } else if constexpr (std::is_same_v<decltype(reader), PickedExportsIngest>) {
          runtime.run_blocking<IngestReport>(
              [reader, world, limits, user_id = std::move(request.user_id),
               paths = std::move(request.paths),
               me = std::move(request.me)] { return reader(user_id, paths, me, limits, *world); },
              std::move(done));
        } else {
          using Read = typename ReadOf<decltype(reader)>::type;
          runtime.run_blocking<Read>(
              [reader, world, limit = request.limit] { return reader(limit, *world); },
              [world, source, limits, user_id = std::move(request.user_id),
               done = std::move(done)](Result<Read> read) {
                if (!read) return done(std::move(read).error());
                IngestReport report{std::string(source.report_source),
                                    std::string(source.source_id), item_count(*read)};
                if (report.items_ingested == 0) return done(std::move(report));
                Status posted = post_read(user_id, source, std::move(read).value(), limits, *world);
                if (!posted) return done(std::move(posted).error());
                done(std::move(report));
              });
        }
      },
      source.reader);
}

}  // namespace qnl
