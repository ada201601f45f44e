// What LanguageModel holds; for the engine's own sources.
#pragma once

#include "engine/language_model.h"
#include "engine/llama_net.h"

namespace qnl::lm {

struct LanguageModel::Impl {
  explicit Impl(LlamaNet n) : net(std::move(n)) {}
  LlamaNet net;
};

}  // namespace qnl::lm
