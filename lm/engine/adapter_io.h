// LoRA adapters in the PEFT folder layout: adapter_config.json and adapter_model.safetensors
// (base_model.model.model.layers.{i}.self_attn.{q,k,v,o}_proj.lora_{A,B}.weight, F32).
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "engine/llama_net.h"

namespace qnl::lm {

// Writes the LoRA pairs of `net` to the folder `out` atomically: into a temporary folder
// beside it, flushed, then renamed over `out` (an older adapter there is replaced whole).
Status write_adapter(const LlamaNet& net, const std::string& base_model_name,
                     const std::filesystem::path& out);

// Ok when `out` may take an adapter: absent, an empty folder or an adapter folder (one with
// adapter_config.json), which is then replaced. Anything else is refused, so a mistyped path
// never replaces a folder of other files.
Status check_adapter_destination(const std::filesystem::path& out);

// Reads an adapter folder into `net`'s LoRA pairs (not merged); read_error naming what does
// not fit (not LORA, other targets, rank or shapes that do not match the model).
Status read_adapter(const std::filesystem::path& dir, LlamaNet& net);

}  // namespace qnl::lm
