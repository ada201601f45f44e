#include "core/ingest_pipeline.h"

#include "core/backend_client.h"

namespace qnl {

void run_ingest_pipeline(Runtime& runtime, SourceReader reader, std::string user_id,
                         std::optional<uint64_t> limit, SourceLabels labels,
                         std::function<void(Result<IngestReport>)> done) {
  runtime.run_blocking<std::vector<SourceItem>>(
      [reader = std::move(reader), limit] { return reader(limit); },
      [user_id = std::move(user_id), labels = std::move(labels), done = std::move(done),
       stop = runtime.stop_token()](Result<std::vector<SourceItem>> read) {
        if (!read) return done(std::move(read).error());
        IngestReport report{labels.report_source, labels.source_id, read->size()};
        if (read->empty()) return done(std::move(report));
        RequestLimits limits;
        limits.stop = stop;
        Status posted =
            post_items(user_id, labels.kind, labels.source_id, std::move(read).value(), limits);
        if (!posted) return done(std::move(posted).error());
        done(std::move(report));
      });
}

}  // namespace qnl
