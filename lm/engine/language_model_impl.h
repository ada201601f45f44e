// What LanguageModel holds; for the engine's own sources.
#pragma once

#include "lm/engine/language_model.h"
#include "lm/engine/llama_net.h"

namespace qnl::lm {

struct LanguageModel::Impl {
  explicit Impl(LlamaNet n) : net(std::move(n)) {}
  LlamaNet net;
};

}  // namespace qnl::lm
