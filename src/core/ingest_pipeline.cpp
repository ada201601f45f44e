#include "core/ingest_pipeline.h"

#include <type_traits>

#include "core/backend_client.h"

namespace qnl {

void run_ingest_pipeline(Runtime& runtime, const Environment& env, const SourceRow& source,
                         IngestRequest request, IngestDone done) {
  RequestLimits limits;
  limits.stop = runtime.stop_token();
  const Environment* world = &env;
  std::visit(
      [&](auto reader) {
        using Reader = decltype(reader);
        if constexpr (std::is_same_v<Reader, ItemReader>) {
          runtime.run_blocking<std::vector<SourceItem>>(
              [reader, world, limit = request.limit] { return reader(limit, *world); },
              [world, source, limits, user_id = std::move(request.user_id),
               done = std::move(done)](Result<std::vector<SourceItem>> read) {
                if (!read) return done(std::move(read).error());
                IngestReport report{std::string(source.report_source),
                                    std::string(source.source_id), read->size()};
                if (read->empty()) return done(std::move(report));
                Status posted = post_items(user_id, std::string(source.backend_kind),
                                           std::string(source.source_id), std::move(read).value(),
                                           limits, *world);
                if (!posted) return done(std::move(posted).error());
                done(std::move(report));
              });
        } else if constexpr (std::is_same_v<Reader, BatchReader>) {
          runtime.run_blocking<ItemBatchBody>(
              [reader, world, limit = request.limit] { return reader(limit, *world); },
              [world, source, limits, user_id = std::move(request.user_id),
               done = std::move(done)](Result<ItemBatchBody> read) {
                if (!read) return done(std::move(read).error());
                IngestReport report{std::string(source.report_source),
                                    std::string(source.source_id), read->items};
                if (read->items == 0) return done(std::move(report));
                Status posted = post_batch_body(user_id, read->body, limits, *world);
                if (!posted) return done(std::move(posted).error());
                done(std::move(report));
              });
        } else {
          runtime.run_blocking<IngestReport>(
              [reader, world, limits, user_id = std::move(request.user_id),
               paths = std::move(request.paths)] { return reader(user_id, paths, limits, *world); },
              std::move(done));
        }
      },
      source.reader);
}

}  // namespace qnl
