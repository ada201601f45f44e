// tokenizer.json comes from the hub or from a folder the user names: any bytes must be
// refused with a reason or give a tokenizer that encodes and decodes without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qnl::lm;
  auto tokenizer = Tokenizer::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tokenizer.ok()) return 0;
  static constexpr std::string_view kTexts[] = {"Hello world, it's 2027! <|im_end|>",
                                                "  \n\n\t🌿 café 你好 1️⃣",
                                                "ab\xC3(\xFF x", ""};
  for (const auto text : kTexts) {
    const auto ids = tokenizer->encode(text);
    (void)tokenizer->decode(ids);
    TokenStreamDecoder stream(*tokenizer);
    for (const int32_t id : ids) (void)stream.push(id);
    (void)stream.finish();
  }
  (void)tokenizer->token_id("a");
  (void)tokenizer->vocab_size();
  return 0;
}
