// Model files come from disk and from bundles a user may hand around: any bytes must be
// refused or loaded into a model that then works.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/personal_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qnl::model;
  auto model = parse_model(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!model.ok()) return 0;
  GenerateOptions options;
  options.max_words = 6;
  options.candidates = 2;
  (void)generate(*model, "are we still on for tonight", options);
  (void)generate(*model, "", options);
  (void)next_word_probabilities(*model, "tonight", "yes");
  (void)manifest_toml(model_card(*model));
  (void)serialize_model(*model);
  return 0;
}
