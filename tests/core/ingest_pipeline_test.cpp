/*
 * Runs the ingest pipeline with small in-memory readers and checks both what reaches the backend
 * and what comes back. The reader gets the limit and returns items, the items are posted as a
 * batch, and a callback receives the report or the error. An empty list or a reader error ends the
 * run before anything is posted. The run helper turns the callback into a blocking call, and the
 * backend address must be in QNL_API_URL before it starts.
 */
#include "core/ingest_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>

#include "test_support.h"

namespace qnl {
namespace {

using testing::RecordingServer;
using testing::ScopedEnv;

// Values go by position, so a new field in SourceItem before the content would shift them.
// Everything after the content stays empty, and two notes with equal content give equal JSON.
SourceItem note(std::string content) {
  return {"text", "n.md", std::move(content), {}, {}, {}, {}, {}, {}};
}

// A row like the notes source's, reading with `reader`.
SourceRow notes_like(SourceReader reader) {
  // The report source "text" differs from the source id "notes", so a report that mixed up the two
  // would be noticed. The empty status command goes with a null status function.
  return {.page_id = "notes",
          .status_command = "",
          .ingest_command = "ingest_notes",
          .backend_kind = "text",
          .source_id = "notes",
          .report_source = "text",
          .status = nullptr,
          .reader = reader};
}

// Blocks until the pipeline calls back. The callback refers to the local promise, which is still
// alive then because get() does not return before the value is set.
Result<IngestReport> run(Runtime& runtime, ItemReader reader, std::optional<uint64_t> limit = {}) {
  std::promise<Result<IngestReport>> done;
  auto future = done.get_future();
  run_ingest_pipeline(runtime, system_environment(), notes_like(reader), {"user", limit, {}},
                      [&done](Result<IngestReport> r) { done.set_value(std::move(r)); });
  return future.get();
}

TEST(IngestPipeline, EmptySourceSendsNothingEvenWithoutABackend) {
  // No server is started for this address, so an attempt to post would turn the result into an
  // error; success shows that the backend was not contacted.
  ScopedEnv env("QNL_API_URL", "http://127.0.0.1:1");
  Runtime runtime;
  auto report = run(runtime, [](std::optional<uint64_t>, const Environment&) {
    return Result<std::vector<SourceItem>>(std::vector<SourceItem>{});
  });
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report.value(), (IngestReport{"text", "notes", 0}));
}

TEST(IngestPipeline, PostsEveryItemOnceAndPassesTheLimit) {
  RecordingServer server;
  ScopedEnv env("QNL_API_URL", server.url());
  Runtime runtime;
  // The reader makes one note per unit of the limit it got.
  auto report = run(
      runtime,
      [](std::optional<uint64_t> limit, const Environment&) {
        // A limit of 3 gives the notes "0", "1" and "2". If the limit were lost on the way,
        // value_or(0) would give no notes and the count below would fail.
        std::vector<SourceItem> items;
        for (uint64_t i = 0; i < limit.value_or(0); ++i) items.push_back(note(std::to_string(i)));
        return Result<std::vector<SourceItem>>(std::move(items));
      },
      3);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->items_ingested, 3u);
  // All three items travel in one request, and its body must equal the batch JSON built from the
  // same notes in the same order.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body,
            item_batch_json("text", "notes", {note("0"), note("1"), note("2")}));
}

TEST(IngestPipeline, ReaderErrorsPassThroughAndNothingIsSent) {
  RecordingServer server;
  ScopedEnv env("QNL_API_URL", server.url());
  Runtime runtime;
  auto denied = run(
      runtime, [](std::optional<uint64_t>, const Environment&) -> Result<std::vector<SourceItem>> {
        return Error::permission_denied();
      });
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), Error::permission_denied());

  // An exception thrown by the reader must not escape or leave the caller waiting: it arrives as
  // an internal error whose message starts with "task join: ".
  auto crashed = run(
      runtime, [](std::optional<uint64_t>, const Environment&) -> Result<std::vector<SourceItem>> {
        throw std::runtime_error("boom");
      });
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error().kind, Error::Kind::internal);
  // rfind with position 0 only matches at the start, so this is a prefix test that leaves the rest
  // of the text open.
  EXPECT_EQ(crashed.error().message.rfind("task join: ", 0), 0u) << crashed.error().message;
  EXPECT_TRUE(server.requests().empty());
}

TEST(IngestPipeline, BackendRefusalIsAnHttpError) {
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 413;
    res.set_content("too big", "text/plain");
  });
  ScopedEnv env("QNL_API_URL", server.url());
  Runtime runtime;
  auto report = run(runtime, [](std::optional<uint64_t>, const Environment&) {
    return Result<std::vector<SourceItem>>({note("a")});
  });
  ASSERT_FALSE(report.ok());
  // The message joins the status code, its reason phrase and the body the server sent.
  EXPECT_EQ(report.error(), Error::http_error("backend 413 Payload Too Large: too big"));
}

TEST(IngestPipeline, TwoCallsRunSideBySide) {
  // The server holds the first request until the second arrives: if one call waited for the
  // other, the first would give up and answer 503.
  std::mutex mutex;
  // Declared before the server, like the mutex and the counter, so that they outlive the handler
  // that refers to them.
  std::condition_variable both_arrived;
  int arrived = 0;
  RecordingServer server([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    both_arrived.notify_all();
    // Waiting releases the lock, which lets the second handler in to raise the counter. That
    // handler finds the condition already true and goes on at once. The time limit turns a
    // pipeline that runs calls one after the other into a failed test instead of a hang.
    const bool together =
        both_arrived.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; });
    // A 200 without a body is enough for a batch to succeed; 503 makes the report an error.
    res.status = together ? 200 : 503;
  });
  ScopedEnv env("QNL_API_URL", server.url());
  Runtime runtime;
  std::promise<Result<IngestReport>> first, second;
  const SourceRow row = notes_like(ItemReader{[](std::optional<uint64_t>, const Environment&) {
    return Result<std::vector<SourceItem>>({note("a")});
  }});
  // Both calls start before either result is awaited; waiting for the first one here would force
  // them into sequence and defeat the test.
  run_ingest_pipeline(runtime, system_environment(), row, {"u1", {}, {}},
                      [&](Result<IngestReport> r) { first.set_value(std::move(r)); });
  run_ingest_pipeline(runtime, system_environment(), row, {"u2", {}, {}},
                      [&](Result<IngestReport> r) { second.set_value(std::move(r)); });
  EXPECT_TRUE(first.get_future().get().ok());
  EXPECT_TRUE(second.get_future().get().ok());
}

}  // namespace
}  // namespace qnl
