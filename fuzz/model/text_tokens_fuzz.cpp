// Messages, notes and mail are outside text: any bytes must tokenize without fault, into
// tokens that are never empty and joined back without growing beyond the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/text_tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qnl::model;
  static auto tokenizer = Tokenizer::create();
  if (!tokenizer.ok()) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = tokenizer->message_tokens(text);
  size_t bytes = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].text.empty()) std::abort();
    bytes += join_piece(i == 0, i > 0 && tokens[i - 1].text == kLineBreak, tokens[i].text,
                        tokens[i].glued)
                 .size();
  }
  // Invalid bytes read as U+FFFD (3 bytes each), and a space may stand for any break.
  if (bytes > 3 * size + tokens.size()) std::abort();
  (void)tokenizer->sentences(text);
  (void)tokenizer->terms(text);
  return 0;
}
