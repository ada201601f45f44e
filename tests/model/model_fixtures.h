// Fixture users for the model tests: small corpora read from tests/model/fixtures.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "model/personal_model.h"

namespace qnl::model::testing {

// Reads a fixture: lines "reply<TAB>situation<TAB>text" and "note<TAB><TAB>text"; lines
// starting with "#" are comments. Aborts the test binary when the file is missing.
inline TrainingData read_fixture(const std::string& name) {
  std::ifstream in(std::string(QNL_MODEL_FIXTURES) + "/" + name);
  if (!in) {
    std::fprintf(stderr, "missing fixture %s\n", name.c_str());
    std::abort();
  }
  TrainingData data;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string kind = line.substr(0, first);
    const std::string situation = line.substr(first + 1, second - first - 1);
    const std::string text = line.substr(second + 1);
    if (kind == "reply") data.examples.push_back({situation, text});
    if (kind == "note") data.writings.push_back(text);
  }
  return data;
}

// A trained model of a fixture with default settings and `seed`; aborts on failure.
inline TrainedModel train_fixture(const std::string& name, uint64_t seed = 1) {
  Hyperparameters h;
  h.seed = seed;
  auto trained = train_model(read_fixture(name), h);
  if (!trained) {
    std::fprintf(stderr, "training %s failed: %s\n", name.c_str(), trained.error().message.c_str());
    std::abort();
  }
  return std::move(*trained);
}

}  // namespace qnl::model::testing
