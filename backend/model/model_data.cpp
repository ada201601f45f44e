/*
 * Scores how far each learned word leans towards the user's notes and mail rather than replies,
 * from two count lists and the case of the word's first letter. The vocabulary must be in place,
 * and both lists must hold an entry for each of its ids, before compute_formality runs. It
 * replaces earlier scores, and ids below kFirstWord keep 0.
 */
#include "model/model_data.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <algorithm>

namespace qnl::model {
namespace {

// Below this many tokens in either register, the comparison says more about chance than
// about the user.
constexpr uint64_t kMinRegisterTokens = 200;
constexpr double kCapitalFormality = 0.5;

bool starts_upper_case(const std::string& word) {
  if (word.empty()) return false;
  int32_t i = 0;
  UChar32 c = 0;
  // Ill-formed UTF-8 makes U8_NEXT yield a negative value, which counts as not upper case.
  U8_NEXT(word.data(), i, static_cast<int32_t>(word.size()), c);
  return c >= 0 && u_isupper(c);
}

}  // namespace

void compute_formality(ModelData& data) {
  const uint32_t size = data.vocabulary.size();
  data.formality.assign(size, 0.0F);
  uint64_t replies = 0;
  uint64_t writings = 0;
  for (uint32_t id = 0; id < size; ++id) {
    replies += data.reply_counts[id];
    writings += data.writing_counts[id];
  }
  const bool registers = replies >= kMinRegisterTokens && writings >= kMinRegisterTokens;
  for (uint32_t id = kFirstWord; id < size; ++id) {
    double f = 0.0;
    if (registers) {
      // Adding one to each count keeps the logarithm finite for a word absent from one register.
      // With 1000 tokens in both, 9 uses in writing against none in replies give ln 10, about 2.3.
      const double in_writing =
          (data.writing_counts[id] + 1.0) / static_cast<double>(writings + size);
      const double in_replies = (data.reply_counts[id] + 1.0) / static_cast<double>(replies + size);
      f = std::clamp(std::log(in_writing / in_replies), -3.0, 3.0);
    }
    if (starts_upper_case(data.vocabulary.word(id))) f += kCapitalFormality;
    data.formality[id] = static_cast<float>(f);
  }
}

}  // namespace qnl::model
