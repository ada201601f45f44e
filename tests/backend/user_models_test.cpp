/*
 * Trains a small model and follows it to disk and back, first as a single file and then inside a
 * user's directory managed by UserModels. Models are compared by their serialized form. The user's
 * test opens a new UserModels for each stage over the same directory, so each stage has to work
 * from what the one before left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/user_models.h"
#include "test_support.h"

namespace qnl::backend {
namespace {

// The running number makes all 40 examples and writings distinct. Failure is reported with EXPECT
// because ASSERT returns without a value and so cannot be used in a function that returns one.
model::TrainedModel small_model() {
  model::TrainingData data;
  for (int i = 0; i < 40; ++i) {
    data.examples.push_back({"are you coming tonight " + std::to_string(i),
                             "yes see you at eight " + std::to_string(i)});
    data.writings.push_back("a short note about the garden and the weather number " +
                            std::to_string(i));
  }
  auto trained = model::train_model(data, model::Hyperparameters{});
  EXPECT_TRUE(trained.ok()) << trained.error().message;
  return std::move(trained).value();
}

TEST(ModelFiles, SaveThenLoadGivesTheSameFileAndLeavesNoTemporary) {
  qnl::testing::TempDir dir;
  const auto path = dir.path() / std::string(model::kModelFileName);
  const auto trained = small_model();
  ASSERT_TRUE(save_model_file(trained.model, path).ok());
  auto loaded = load_model_file(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(model::serialize_model(*loaded), model::serialize_model(trained.model));
  // One entry in the directory is the model itself; a temporary left beside it would make two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ModelFiles, MissingAndUnwritablePathsAreReported) {
  qnl::testing::TempDir dir;
  const auto missing = load_model_file(dir.path() / "nothing.safetensors");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Error::Kind::not_found);
  // A directory exists but has no bytes to read, hence read_error and not not_found.
  const auto directory = load_model_file(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().kind, Error::Kind::read_error);
  // Saving does not create missing parent folders, and the message has to name the path that
  // failed.
  const auto into_nowhere =
      save_model_file(small_model().model, dir.path() / "no" / "such" / "adapter.safetensors");
  ASSERT_FALSE(into_nowhere.ok());
  EXPECT_NE(into_nowhere.error().message.find("no/such"), std::string::npos)
      << into_nowhere.error().message;
  // The folder is writable here, so it is the empty model that is refused.
  EXPECT_FALSE(save_model_file(model::Model{}, dir.path() / "x").ok());
}

// Models trained before engines were named: the file under its old name, a record without
// "engine". They load as n-gram models; the next install writes the new name and drops the old;
// a record naming the language model without its adapter folder is refused; remove takes the
// adapter folder and a run's staging folder too.
TEST(UserModels, ReadsModelsOfEarlierVersionsAndRemovesAdapterFolders) {
  qnl::testing::TempDir data;
  AuditLog audit(data.path());
  const auto dir = audit.user_dir("u1");
  std::filesystem::create_directories(dir);
  const auto trained = small_model();
  ASSERT_TRUE(save_model_file(trained.model, dir / model::kLegacyModelFileName).ok());
  std::ofstream(dir / kModelRecordFileName) << R"({"job_id":"old"})";
  {
    UserModels models(audit);
    auto current = models.current("u1");
    ASSERT_TRUE(current.ok()) << current.error().message;
    EXPECT_EQ(model_engine((*current)->record), "ngram");
    EXPECT_TRUE((*current)->adapter_dir.empty());
    EXPECT_EQ(model::serialize_model((*current)->model), model::serialize_model(trained.model));

    // Stands in for the output of a training run; install moves it to "adapter", which is why the
    // staged path is gone afterwards.
    const auto staged = models.staging_dir("u1", "job2");
    std::filesystem::create_directories(staged);
    std::ofstream(staged / "adapter_model.safetensors") << "tensors";
    ASSERT_TRUE(
        models.install("u1", trained.model, {{"job_id", "job2"}, {"engine", "lora"}}, staged).ok());
    EXPECT_FALSE(std::filesystem::exists(dir / model::kLegacyModelFileName));
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_TRUE(std::filesystem::exists(dir / "adapter" / "adapter_model.safetensors"));
  }
  {
    UserModels models(audit);
    auto current = models.current("u1");
    ASSERT_TRUE(current.ok()) << current.error().message;
    EXPECT_EQ((*current)->adapter_dir, dir / "adapter");
    // The record still names the "lora" engine, so the next stage finds a record whose adapter is
    // missing.
    std::filesystem::remove_all(dir / "adapter");
  }
  {
    UserModels models(audit);
    auto current = models.current("u1");
    ASSERT_FALSE(current.ok());
    EXPECT_EQ(current.error().kind, Error::Kind::read_error);
    // A staging folder that was never installed; remove has to clear it along with the adapter.
    std::filesystem::create_directories(models.staging_dir("u1", "job3"));
    std::filesystem::create_directories(dir / "adapter");
    std::ofstream(dir / "adapter" / "adapter_config.json") << "{}";
    ASSERT_TRUE(models.remove("u1").ok());
    EXPECT_FALSE(models.has_files("u1"));
    // The user's directory itself remains, but with nothing in it.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
}

}  // namespace
}  // namespace qnl::backend
