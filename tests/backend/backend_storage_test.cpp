/*
 * Exercises the storage layer directly against SQLite files in a temporary directory, with no HTTP
 * in between. The fixture migrates a database and opens a connection pool on it, and the item, run
 * and curated stores are built on that pool inside the tests. Migrations are tested through
 * separate connections, since they work on a database and not on the pool. The remaining tests
 * write through a store and read back through it, checking deduplication, numbering, ownership by
 * user and pruning.
 */
#include <gtest/gtest.h>

#include <array>

#include "storage/curated_store.h"
#include "storage/item_store.h"
#include "storage/migrations.h"
#include "storage/run_store.h"
#include "test_support.h"

namespace qnl::backend {
namespace {

class StorageTest : public ::testing::Test {
 protected:
  // The schema is created over a connection of its own before the pool opens the same file,
  // because the stores expect their tables to exist. A failed ASSERT here makes googletest skip
  // the test body, so tests can use `pool` without checking it.
  void SetUp() override {
    auto db = Database::open(dir.path() / "db.sqlite3");
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(migrate_core(*db).ok());
    auto opened = ConnectionPool::open(dir.path() / "db.sqlite3", 2);
    ASSERT_TRUE(opened.ok());
    pool = std::move(opened).value();
  }

  // Sets three fields and leaves the others at their defaults, so two items built from the same
  // arguments count as the same item.
  static SourceItem item(const std::string& id, const std::string& content) {
    SourceItem i;
    i.source_type = "text";
    i.source_id = id;
    i.content = content;
    return i;
  }

  // Declared before `pool` and so destroyed after it: the connections are closed while the
  // directory object still exists.
  qnl::testing::TempDir dir;
  std::unique_ptr<ConnectionPool> pool;
};

TEST_F(StorageTest, MigrationsRunOnceAndRefuseANewerSchema) {
  auto db = Database::open(dir.path() / "db.sqlite3");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(migrate_core(*db).ok());
  // SetUp has already migrated this file, so the call above had nothing left to do. The version is
  // the number of steps applied.
  EXPECT_EQ(*schema_version(*db, "core"), static_cast<int64_t>(core_migrations().size()));
  // A second component keeps its own version beside the core's.
  const std::array<std::string_view, 1> steps = {"CREATE TABLE extra(x INTEGER)"};
  ASSERT_TRUE(apply_migrations(*db, "other", steps).ok());
  // The statement has no IF NOT EXISTS, so running the step a second time would fail. Success
  // shows that it was skipped.
  ASSERT_TRUE(apply_migrations(*db, "other", steps).ok());
  EXPECT_EQ(*schema_version(*db, "other"), 1);
  // Stands in for a file written by a later build, with a version above the number of known steps.
  ASSERT_TRUE(db->exec("UPDATE schema_versions SET version = 99 WHERE component = 'core'").ok());
  auto refused = migrate_core(*db);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("newer than this build knows"), std::string::npos);
}

TEST_F(StorageTest, AFailedMigrationStepLeavesTheVersionWhereItWas) {
  auto db = Database::open(dir.path() / "other.sqlite3");
  ASSERT_TRUE(db.ok());
  // The second step creates its table before it reaches the syntax error, so it has an effect that
  // must be undone.
  const std::array<std::string_view, 2> steps = {"CREATE TABLE a(x)", "CREATE TABLE b(x); NOT SQL"};
  EXPECT_FALSE(apply_migrations(*db, "c", steps).ok());
  // The first step stays applied and counted. The missing table b below shows that the failing
  // step was rolled back as a whole.
  EXPECT_EQ(*schema_version(*db, "c"), 1);
  EXPECT_FALSE(db->exec("SELECT * FROM b").ok());
}

TEST_F(StorageTest, RepeatsAreDuplicatesAndCountsFollowKinds) {
  ItemStore store(*pool);
  // The repeat of "/a" sits inside the batch itself, so deduplication has to work within a batch
  // as well as against stored rows.
  auto first = store.store_batch("u", "text", "notes",
                                 {item("/a", "one"), item("/b", "two"), item("/a", "one")});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->accepted, 2u);
  EXPECT_EQ(first->duplicates, 1u);
  EXPECT_EQ(first->id_ranges, (std::vector<std::pair<int64_t, int64_t>>{{1, 2}}));
  // The whole source again, with one changed and one new item.
  SourceItem changed = item("/b", "two, edited");
  // "/a" is a repeat and "/c" is new. The edited "/b" counts as new because the content is part of
  // an item's identity; the earlier version is kept.
  auto second =
      store.store_batch("u", "text", "notes", {item("/a", "one"), changed, item("/c", "three")});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->accepted, 2u);
  EXPECT_EQ(second->duplicates, 1u);
  // Same item under another kind or another user is not a repeat.
  ASSERT_EQ(store.store_batch("u", "imessage", "imessage", {item("/a", "one")})->accepted, 1u);
  ASSERT_EQ(store.store_batch("v", "text", "notes", {item("/a", "one")})->accepted, 1u);
  auto breakdown = store.breakdown("u");
  ASSERT_TRUE(breakdown.ok());
  ASSERT_EQ(breakdown->size(), 2u);
  EXPECT_EQ((*breakdown)[0].kind, "text");
  // "/a", "/b", the edited "/b" and "/c".
  EXPECT_EQ((*breakdown)[0].item_count, 4);
  EXPECT_EQ((*breakdown)[1].item_count, 1);
  EXPECT_EQ(*store.count_items("u"), 5);
  EXPECT_EQ(store.items_up_to("u", 3)->size(), 3u);
}

TEST_F(StorageTest, IdentityCoversEveryField) {
  SourceItem base = item("/a", "same words");
  // The first entry stays equal to the base and the other six differ from it in one field apiece,
  // so a field left out of the identity would turn up as a duplicate and lower the count.
  std::vector<SourceItem> variants(7, base);
  variants[1].timestamp = "2024-01-01T00:00:00+00:00";
  variants[2].thread_id = "t";
  variants[3].author_identifier = "x";
  variants[4].is_user = true;
  variants[5].subject = "s";
  variants[6].metadata["k"] = "v";
  ItemStore store(*pool);
  auto stored = store.store_batch("u", "text", "notes", variants);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->accepted, 7u);
  // Field boundaries matter: moving bytes from one field to the next is another item.
  SourceItem a = item("ab", "c");
  SourceItem b = item("a", "bc");
  // Simply joined, both pairs read "abc", so the identity has to mark where a field ends.
  EXPECT_NE(item_identity("text", a), item_identity("text", b));
}

TEST_F(StorageTest, ItemsRoundTripWithEveryField) {
  SourceItem full = item("imessage:1", "hello \"there\"");
  full.source_type = "imessage";
  full.timestamp = "2024-01-01T10:00:00+02:00";
  full.thread_id = "chat";
  full.author_identifier = "+1555";
  full.is_user = false;
  full.subject = "sub";
  full.metadata = {{"chat_name", "Family"}, {"x", "y"}};
  ItemStore store(*pool);
  ASSERT_TRUE(store.store_batch("u", "imessage", "imessage", {full}).ok());
  auto items = store.items_up_to("u", 100);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].item, full);
  // 10:00 at +02:00 is 08:00 UTC, which is 1704096000 seconds after the epoch, here in
  // milliseconds. The timestamp text itself comes back unchanged, offset included.
  EXPECT_EQ((*items)[0].time_ms, 1704096000000);
}

TEST_F(StorageTest, UploadsCountUnderDocumentAndRememberTheirFile) {
  ItemStore store(*pool);
  UploadRecord record{"documents-20240101-000000", "essay.docx", "docx", "document"};
  auto stored = store.store_upload(
      "u", record, {item("essay.docx", "para one"), item("essay.docx", "para two")});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->accepted, 2u);
  // Uploading the same record again stores no item and, as checked below, adds no second upload
  // entry.
  auto again = store.store_upload("u", record, {item("essay.docx", "para one")});
  EXPECT_EQ(again->accepted, 0u);
  auto uploads = store.uploads("u");
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ((*uploads)[0].filename, "essay.docx");
  // The kind comes from the upload record: item() gives these items the source type "text".
  EXPECT_EQ((*store.breakdown("u"))[0].kind, "document");
}

TEST_F(StorageTest, RunEventsAreNumberedAndFinishingAppendsTheLastOne) {
  RunStore runs(*pool);
  auto run = runs.create("u", "job1", RunOptions{true, false}, 10);
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(runs.append_event("job1", "ingest", "a", "running", "{}").ok());
  ASSERT_TRUE(runs.append_event("job1", "ingest", "b", "running", "{\"n\":1}").ok());
  // Finishing sets the run's state and appends its last event in one call. Two events exist
  // already, so this one gets number 3, and its status text follows from the state.
  auto last =
      runs.finish("job1", RunState::failed, std::string("boom"), "finish", "job_finished", "{}");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->seq, 3);
  EXPECT_EQ(last->status, "failed");
  // The bound is exclusive: of events 1, 2 and 3, those after 1 are "b" and the finishing one.
  auto after_one = runs.events_after("job1", 1, 100);
  ASSERT_EQ(after_one->size(), 2u);
  EXPECT_EQ((*after_one)[0].event, "b");
  auto found = runs.find("u", "job1");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->state, RunState::failed);
  EXPECT_EQ((*found)->failure, "boom");
  EXPECT_TRUE((*found)->options.skip_eval);
  // The lookup is tied to the user. Someone else's job gives an empty optional, not an error.
  EXPECT_FALSE(runs.find("someone-else", "job1")->has_value());
  EXPECT_TRUE(runs.running()->empty());
}

TEST_F(StorageTest, CuratedExamplesRoundTripAndOldRunsArePruned) {
  RunStore runs(*pool);
  CuratedStore curated(*pool);
  CuratedExample e;
  e.kind = "imessage";
  e.thread_id = "t";
  // One message has an author and a time and the other has neither, so both forms of the optional
  // fields are written.
  e.context = {{"hi?", false, std::string("+1"), 5}, {"earlier", true, std::nullopt, std::nullopt}};
  e.completion = "hello back";
  e.item_ids = {3, 4};
  e.time_ms = 9;
  // Saves one run more than are kept, so exactly the oldest, "run0", is pruned. The name "run3"
  // below assumes that kCuratedRunsKept is 3; changing the constant means changing it there too.
  for (int i = 0; i < kCuratedRunsKept + 1; ++i) {
    const std::string id = "run" + std::to_string(i);
    ASSERT_TRUE(runs.create("u", id, {}, 0).ok());
    ASSERT_TRUE(curated.save(id, "u", {e}, "{\"samples\":1}").ok());
  }
  EXPECT_TRUE(curated.examples("run0")->empty());
  auto kept = curated.examples("run3");
  ASSERT_EQ(kept->size(), 1u);
  const CuratedExample& back = (*kept)[0];
  EXPECT_EQ(back.completion, "hello back");
  ASSERT_EQ(back.context.size(), 2u);
  EXPECT_EQ(back.context[0].author, "+1");
  EXPECT_EQ(back.context[0].time_ms, 5);
  EXPECT_TRUE(back.context[1].is_user);
  EXPECT_EQ(back.item_ids, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(*curated.latest_curated_run("u"), "run3");
  // Pruning removes a run's examples but leaves its style profile.
  EXPECT_EQ(*curated.style_profile("run0"), "{\"samples\":1}");
}

}  // namespace
}  // namespace qnl::backend
