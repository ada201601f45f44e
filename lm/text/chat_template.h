// The chat layout of the models we train: <|im_start|>role\n…<|im_end|>\n per turn.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qnl::lm {

struct ChatTurn {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

// The prompt text of `turns`, ending with "<|im_start|>assistant\n" when
// `add_generation_prompt` is set. When the first turn is not a system turn, one with our
// system line comes first (as the model's own template does with its line).
std::string render_chat(std::span<const ChatTurn> turns, bool add_generation_prompt);

// Our own short system line (not the base model's default one).
std::string_view default_system_line();

}  // namespace qnl::lm
