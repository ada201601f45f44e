/*
 * Trains a small model, writes it with save_model_file and reads it back with load_model_file,
 * comparing the serialized bytes. The failure cases check that a bad path or an empty model comes
 * back as an error result, with a kind or message that callers can tell apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/user_models.h"
#include "test_support.h"

namespace qnl::backend {
namespace {

model::TrainedModel small_model() {
  model::TrainingData data;
  // The running number makes each of the 40 examples and notes distinct, so none is an exact
  // duplicate.
  for (int i = 0; i < 40; ++i) {
    data.examples.push_back({"are you coming tonight " + std::to_string(i),
                             "yes see you at eight " + std::to_string(i)});
    data.writings.push_back("a short note about the garden and the weather number " +
                            std::to_string(i));
  }
  auto trained = model::train_model(data, model::Hyperparameters{});
  // ASSERT cannot be used in a function that returns a value, so a failed training is only
  // recorded here before value() is called.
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
  // Exactly one directory entry may remain: the model itself. A leftover temporary file would make
  // it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ModelFiles, MissingAndUnwritablePathsAreReported) {
  qnl::testing::TempDir dir;
  const auto missing = load_model_file(dir.path() / "nothing.safetensors");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Error::Kind::not_found);
  // A directory exists but cannot be read as a file, hence read_error instead of not_found.
  const auto directory = load_model_file(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().kind, Error::Kind::read_error);
  const auto into_nowhere =
      save_model_file(small_model().model, dir.path() / "no" / "such" / "adapter.safetensors");
  ASSERT_FALSE(into_nowhere.ok());
  EXPECT_NE(into_nowhere.error().message.find("no/such"), std::string::npos)
      << into_nowhere.error().message;
  // The target directory exists here, so the refusal comes from the default-constructed model and
  // not from the path.
  EXPECT_FALSE(save_model_file(model::Model{}, dir.path() / "x").ok());
}

}  // namespace
}  // namespace qnl::backend
