/*
 * Writes a conversation as one prompt string, turn by turn. Contents are copied without escaping,
 * so a marker inside a message stays a marker.
 */
#include "text/chat_template.h"

namespace qnl::lm {

std::string render_chat(std::span<const ChatTurn> turns, bool add_generation_prompt) {
  std::string text;
  const auto append_turn = [&text](std::string_view role, std::string_view content) {
    text += "<|im_start|>";
    text += role;
    text += '\n';
    text += content;
    text += "<|im_end|>\n";
  };
  if (turns.empty() || turns.front().role != "system") {
    append_turn("system", default_system_line());
  }
  for (const auto& turn : turns) append_turn(turn.role, turn.content);
  // This turn is left open, so what the model writes next is the reply.
  if (add_generation_prompt) text += "<|im_start|>assistant\n";
  return text;
}

std::string_view default_system_line() {
  return "You reply to messages the way the person you learned from writes.";
}

}  // namespace qnl::lm
