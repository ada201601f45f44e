/*
 * Turns a tokenizer.json into lookup tables once, then encodes text to ids and decodes ids back to
 * bytes from them. Loading flows from load to parse to Impl::from_json, which refuses settings it
 * cannot honour. Encoding cuts the text at added tokens, runs the stretches between them through
 * the pre-tokenizer steps, and turns each piece into ids by whole-word lookup, cache or BPE
 * merging. After loading, the word cache is the one part of Impl that changes, and a mutex guards
 * it. Decoding concatenates the bytes of each id, and TokenStreamDecoder holds back an unfinished
 * character between calls.
 */
#include "text/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "common/unicode_text.h"
#include "text/bpe_merges.h"
#include "text/byte_level.h"
#include "text/pre_tokenizer.h"

namespace qnl::lm {
namespace {

using nlohmann::json;

// Ids beyond this are refused: a vocabulary is tens of thousands of entries, and a lying
// file must not make us allocate gigabytes.
constexpr int64_t kMaxTokenId = 1 << 20;
// Words up to this many bytes are remembered; longer ones are rare and would crowd the cache.
constexpr std::size_t kCachedWordBytes = 48;
// Reaching this many words empties the whole cache; there is no eviction of single entries.
constexpr std::size_t kCacheEntries = 1 << 16;

struct AddedToken {
  int32_t id = 0;
  std::string content;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
};

// is_transparent, together with std::equal_to<>, lets the cache be searched with a string_view, so
// a hit builds no temporary std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

using WordCache =
    std::unordered_map<std::string, std::vector<int32_t>, StringHash, std::equal_to<>>;

// What one encode call reuses between its words.
struct EncodeScratch {
  // Matching state is changed by every search, so each encode call owns its own and concurrent
  // calls share none.
  RegexScratch regex;
  std::vector<std::string_view> pieces;
  std::vector<std::unique_ptr<std::string>> arena;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  BpeScratch bpe;
};

bool is_word_char(UChar32 c) { return c == '_' || u_isalnum(c) != 0; }

// An absent key or a value that is not a boolean counts as false, so optional settings need no
// separate check.
bool flag(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Accepts both spellings of a merge: the string "a b" and the array ["a", "b"]. The string must
// hold exactly one space, so "a b c" is refused because its split point would be ambiguous; the
// array form can carry tokens that contain spaces.
Result<std::pair<std::string, std::string>> merge_parts(const json& merge) {
  if (merge.is_string()) {
    const auto& text = merge.get_ref<const std::string&>();
    const auto space = text.find(' ');
    if (space != std::string::npos && text.find(' ', space + 1) == std::string::npos) {
      return std::pair{text.substr(0, space), text.substr(space + 1)};
    }
  } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
             merge[1].is_string()) {
    return std::pair{merge[0].get<std::string>(), merge[1].get<std::string>()};
  }
  // The message stays empty because the caller reports the failure with the merge's position
  // instead.
  return Error::read_error("");
}

}  // namespace

struct Tokenizer::Impl {
  std::vector<PreTokenizerStep> steps;
  // Indexed by id. An id that neither the vocabulary nor the added tokens use keeps an empty
  // string and decodes to nothing.
  std::vector<std::string> id_bytes;                     // what each id decodes to
  std::unordered_map<std::string, int32_t> token_ids;    // as the file spells them
  std::unordered_map<std::string, int32_t> whole_words;  // byte forms, for ignore_merges
  BpeMerges merges;
  std::vector<AddedToken> added;  // longest first, the order the pattern tries them in
  // Unset when there are no added tokens, which lets encode skip the search altogether.
  std::optional<Regex> added_pattern;
  bool ignore_merges = false;

  // Mutable because encode is const yet fills the cache. The lock covers the cache alone; the
  // other members are only read once from_json has returned.
  mutable std::mutex cache_mutex;
  mutable WordCache cache;

  static Result<std::unique_ptr<Impl>> from_json(const json& root);
  void encode_plain(std::string_view text, EncodeScratch& scratch, std::vector<int32_t>& ids) const;
  void encode_word(std::string_view word, EncodeScratch& scratch, std::vector<int32_t>& ids) const;
};

// Checks the settings first, then sizes and fills the id tables, then resolves merges and the
// unknown token through them. That order matters: merges are given as strings and need token_ids
// complete, added tokens included.
Result<std::unique_ptr<Tokenizer::Impl>> Tokenizer::Impl::from_json(const json& root) {
  auto fail = [](const std::string& why) { return Error::read_error("tokenizer.json: " + why); };
  if (!root.is_object()) return fail("not a JSON object");
  const auto model_it = root.find("model");
  if (model_it == root.end() || !model_it->is_object()) return fail("no model");
  const json& model = *model_it;
  // Operator[] on a const json requires the key to exist, so contains() comes first here and in
  // the checks below.
  const std::string type = model.contains("type") && model["type"].is_string()
                               ? model["type"].get<std::string>()
                               : std::string("(none)");
  if (type != "BPE") return fail("model type \"" + type + "\" is not BPE");
  // An empty string for either setting changes nothing and is accepted; any other string would
  // alter how tokens are spelled, so loading stops.
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    if (model.contains(key) && model[key].is_string() &&
        !model[key].get_ref<const std::string&>().empty()) {
      return fail(std::string(key) + " is not supported");
    }
  }
  if (flag(model, "byte_fallback")) return fail("byte_fallback is not supported (not byte-level)");
  if (model.contains("dropout") && model["dropout"].is_number() &&
      model["dropout"].get<double>() > 0) {
    return fail("BPE dropout is not supported");
  }
  if (root.contains("normalizer") && !root["normalizer"].is_null()) {
    const auto& normalizer = root["normalizer"];
    const std::string name =
        normalizer.is_object() && normalizer.contains("type") && normalizer["type"].is_string()
            ? normalizer["type"].get<std::string>()
            : std::string("(unnamed)");
    return fail("normalizer \"" + name + "\" is not supported");
  }
  if (root.contains("decoder") && !root["decoder"].is_null()) {
    const auto& decoder = root["decoder"];
    if (!decoder.is_object() || !decoder.contains("type") || decoder["type"] != "ByteLevel") {
      return fail("decoder is not ByteLevel");
    }
  }

  auto impl = std::make_unique<Impl>();
  // A missing "pre_tokenizer" is passed on as JSON null, leaving parse_pre_tokenizer to decide
  // what that means.
  auto steps = parse_pre_tokenizer(root.contains("pre_tokenizer") ? root["pre_tokenizer"] : json());
  if (!steps) return std::move(steps).error();
  impl->steps = std::move(steps).value();

  const auto vocab_it = model.find("vocab");
  if (vocab_it == model.end() || !vocab_it->is_object() || vocab_it->empty()) {
    return fail("model has no vocabulary");
  }
  // A first pass validates the ids and finds the highest across vocabulary and added tokens, so
  // id_bytes can be sized once and then indexed without bounds checks. With ids below 1 << 20 it
  // holds at most 1048576 strings.
  int64_t max_id = -1;
  for (const auto& [token, id] : vocab_it->items()) {
    if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() >= kMaxTokenId) {
      return fail("vocabulary entry \"" + token + "\" has no valid id");
    }
    max_id = std::max(max_id, id.get<int64_t>());
  }
  const auto added_it = root.find("added_tokens");
  if (added_it != root.end() && !added_it->is_null()) {
    if (!added_it->is_array()) return fail("added_tokens is not a list");
    for (const auto& entry : *added_it) {
      if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer() ||
          !entry.contains("content") || !entry["content"].is_string() ||
          entry["id"].get<int64_t>() < 0 || entry["id"].get<int64_t>() >= kMaxTokenId) {
        return fail("an added token without a valid id and content");
      }
      AddedToken token;
      token.id = entry["id"].get<int32_t>();
      token.content = entry["content"].get<std::string>();
      token.lstrip = flag(entry, "lstrip");
      token.rstrip = flag(entry, "rstrip");
      token.single_word = flag(entry, "single_word");
      max_id = std::max<int64_t>(max_id, token.id);
      // An empty content would become a pattern alternative that matches everywhere, so such a
      // token is left out of matching, though its id has already counted towards max_id.
      if (!token.content.empty()) impl->added.push_back(std::move(token));
    }
  }

  impl->id_bytes.resize(static_cast<std::size_t>(max_id + 1));
  impl->ignore_merges = flag(model, "ignore_merges");
  for (const auto& [token, id] : vocab_it->items()) {
    const auto value = id.get<int32_t>();
    std::string bytes = byte_level_decode(token);
    // A token stands for a single byte only if it decodes to one byte and that byte encodes back
    // to the same spelling; another spelling that happens to decode to one byte must not claim the
    // byte's id.
    if (bytes.size() == 1 && byte_level_encode(bytes) == token) {
      impl->merges.set_byte_id(static_cast<uint8_t>(bytes[0]), value);
    }
    // Copies the bytes, so it has to run before the next line moves them away.
    if (impl->ignore_merges) impl->whole_words.emplace(bytes, value);
    impl->id_bytes[value] = std::move(bytes);
    impl->token_ids.emplace(token, value);
  }
  for (const auto& token : impl->added) {
    // Added tokens decode as written, not through the byte alphabet.
    impl->id_bytes[token.id] = token.content;
    // Assignment rather than emplace: an added token spelled like a vocabulary entry takes over
    // that spelling's id.
    impl->token_ids[token.content] = token.id;
  }

  const auto merges_it = model.find("merges");
  if (merges_it != model.end() && !merges_it->is_null()) {
    if (!merges_it->is_array()) return fail("merges is not a list");
    impl->merges.reserve(merges_it->size());
    int32_t rank = 0;
    for (const auto& merge : *merges_it) {
      const std::string where = "merge " + std::to_string(rank);
      auto parts = merge_parts(merge);
      if (!parts) return fail(where + " is not a pair of tokens");
      const auto& [left, right] = *parts;
      const auto left_it = impl->token_ids.find(left);
      const auto right_it = impl->token_ids.find(right);
      // The merged token is the plain concatenation of both halves: "th" and "e" need "the" in the
      // table.
      const auto merged_it = impl->token_ids.find(left + right);
      if (left_it == impl->token_ids.end() || right_it == impl->token_ids.end() ||
          merged_it == impl->token_ids.end()) {
        return fail(where + " (\"" + left + " " + right +
                    "\") names a token not in the vocabulary");
      }
      // The rank is the merge's position in the list, starting at 0.
      impl->merges.add(left_it->second, right_it->second, rank, merged_it->second);
      ++rank;
    }
  }

  if (model.contains("unk_token") && model["unk_token"].is_string()) {
    const auto it = impl->token_ids.find(model["unk_token"].get<std::string>());
    if (it == impl->token_ids.end()) return fail("unk_token is not in the vocabulary");
    impl->merges.set_unknown(it->second, flag(model, "fuse_unk"));
  }

  if (!impl->added.empty()) {
    // Longest first: PCRE2 takes the first alternative that matches, the reference the
    // longest token at the leftmost place.
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& a, const AddedToken& b) {
                       return a.content.size() > b.content.size();
                     });
    // Builds one alternation of all contents. ASCII characters other than letters and digits are
    // written as hex escapes so none acts as a regex operator: "<|end|>" becomes
    // \x{3c}\x{7c}end\x{7c}\x{3e}. Bytes from 0x80 up are copied unchanged, which keeps multi-byte
    // characters valid UTF-8 in the pattern.
    std::string pattern;
    for (const auto& token : impl->added) {
      if (!pattern.empty()) pattern += '|';
      for (const char c : token.content) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || std::isalnum(byte) != 0) {
          pattern += c;
        } else {
          static constexpr char kHex[] = "0123456789abcdef";
          pattern += "\\x{";
          pattern += kHex[byte >> 4];
          pattern += kHex[byte & 15];
          pattern += '}';
        }
      }
    }
    // Compiled as a regex, not as literal text, because the "|" between the tokens has to work as
    // alternation.
    auto regex = Regex::compile(pattern, false);
    if (!regex) return fail("added tokens are not valid UTF-8");
    impl->added_pattern.emplace(std::move(regex).value());
  }
  return impl;
}

void Tokenizer::Impl::encode_word(std::string_view word, EncodeScratch& scratch,
                                  std::vector<int32_t>& ids) const {
  // With ignore_merges, a piece that is itself a vocabulary entry gets that id directly; any other
  // piece still goes through the merges.
  if (ignore_merges) {
    if (const auto it = whole_words.find(std::string(word)); it != whole_words.end()) {
      ids.push_back(it->second);
      return;
    }
  }
  if (word.size() > kCachedWordBytes) {
    merges.merge_word(word, scratch.bpe, ids);
    return;
  }
  {
    // The ids are copied out while the lock is held, since another thread could clear the cache
    // and destroy the entry.
    const std::lock_guard lock(cache_mutex);
    if (const auto it = cache.find(word); it != cache.end()) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  // Marks where this word's ids start, because ids already holds those of earlier words and only
  // the new tail belongs in the cache.
  const std::size_t first = ids.size();
  // Merging runs without the lock so threads don't wait on each other. Two threads may compute the
  // same word at once; the later emplace then finds the key present and changes nothing.
  merges.merge_word(word, scratch.bpe, ids);
  const std::lock_guard lock(cache_mutex);
  if (cache.size() >= kCacheEntries) cache.clear();
  cache.emplace(std::string(word), std::vector<int32_t>(ids.begin() + first, ids.end()));
}

void Tokenizer::Impl::encode_plain(std::string_view text, EncodeScratch& scratch,
                                   std::vector<int32_t>& ids) const {
  // Pieces may view strings the arena owns, so it is emptied here, before new pieces are made, and
  // must stay untouched while they are encoded.
  scratch.arena.clear();
  pre_tokenize(steps, text, scratch.regex, scratch.pieces, scratch.arena);
  for (const std::string_view piece : scratch.pieces) encode_word(piece, scratch, ids);
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because unique_ptr needs the complete Impl to destroy it. A
// move transfers just the pointer, so the mutex never moves; a moved-from Tokenizer has no Impl
// and may only be assigned to or destroyed.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::parse(std::string_view json_text) {
  // With exceptions switched off, malformed JSON comes back as a discarded value, tested next.
  const json root = json::parse(json_text, nullptr, false);
  if (root.is_discarded()) return Error::read_error("tokenizer.json: not valid JSON");
  try {
    auto impl = Impl::from_json(root);
    if (!impl) return std::move(impl).error();
    return Tokenizer(std::move(impl).value());
  } catch (const json::exception& error) {
    // A value of an unexpected type deep inside; the checks above catch the usual ones.
    return Error::read_error(std::string("tokenizer.json: ") + error.what());
  }
}

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& tokenizer_json) {
  std::ifstream in(tokenizer_json, std::ios::binary);
  if (!in) return Error::read_error(tokenizer_json.string() + ": cannot open");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Error::read_error(tokenizer_json.string() + ": read failed");
  auto tokenizer = parse(bytes.str());
  if (!tokenizer) {
    return Error::read_error(tokenizer_json.string() + ": " + tokenizer.error().message);
  }
  return tokenizer;
}

std::vector<int32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<int32_t> ids;
  EncodeScratch scratch;
  if (!impl_->added_pattern) {
    impl_->encode_plain(text, scratch, ids);
    return ids;
  }
  std::vector<std::pair<std::size_t, std::size_t>> found;
  scratch.regex.find_all(*impl_->added_pattern, text, found);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Text before this offset has already been turned into ids. Skipping a match leaves it
  // unchanged, so the skipped text is later encoded as plain text.
  std::size_t done = 0;
  for (auto [begin, end] : found) {
    if (begin < done) continue;  // swallowed by the previous token's rstrip
    const std::string_view content = text.substr(begin, end - begin);
    // The search reports spans only, so the token is looked up again by its content.
    const auto token = std::find_if(impl_->added.begin(), impl_->added.end(),
                                    [&](const AddedToken& t) { return t.content == content; });
    if (token == impl_->added.end()) continue;
    // The match counts only if neither neighbouring character is a letter, digit or underscore: a
    // single_word token "foo" is taken in "a foo." but not in "foobar". The start and end of the
    // text count as boundaries.
    if (token->single_word) {
      UChar32 before = 0;
      UChar32 after = 0;
      if (begin > 0) {
        auto at = static_cast<int32_t>(begin);
        U8_PREV(bytes, 0, at, before);
      }
      if (end < text.size()) {
        auto at = static_cast<int32_t>(end);
        U8_NEXT(bytes, at, length, after);
      }
      if ((begin > 0 && is_word_char(before)) || (end < text.size() && is_word_char(after))) {
        continue;
      }
    }
    if (token->lstrip) {
      auto at = static_cast<int32_t>(begin);
      // Walks back over white space one character at a time, stopping at done so it never reclaims
      // text already encoded. In "hi  <m>" begin moves from 4 to 2, leaving "hi" as plain text.
      // Ill-formed UTF-8 gives a negative c and ends the walk.
      while (at > static_cast<int32_t>(done)) {
        int32_t back = at;
        UChar32 c = 0;
        U8_PREV(bytes, static_cast<int32_t>(done), back, c);
        if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
        at = back;
      }
      begin = static_cast<std::size_t>(at);
    }
    if (token->rstrip) {
      auto at = static_cast<int32_t>(end);
      while (at < length) {
        int32_t ahead = at;
        UChar32 c = 0;
        U8_NEXT(bytes, ahead, length, c);
        if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
        at = ahead;
      }
      // The white space taken here yields no ids of its own, as done jumps past it.
      end = static_cast<std::size_t>(at);
    }
    if (done < begin) impl_->encode_plain(text.substr(done, begin - done), scratch, ids);
    ids.push_back(token->id);
    done = end;
  }
  if (done < text.size()) impl_->encode_plain(text.substr(done), scratch, ids);
  return ids;
}

std::string Tokenizer::decode(std::span<const int32_t> ids) const {
  std::string text;
  for (const int32_t id : ids) {
    // Negative ids and ids past the table add nothing to the text rather than failing.
    if (id >= 0 && static_cast<std::size_t>(id) < impl_->id_bytes.size()) {
      text += impl_->id_bytes[id];
    }
  }
  return text;
}

std::optional<int32_t> Tokenizer::token_id(std::string_view token) const {
  const auto it = impl_->token_ids.find(std::string(token));
  if (it == impl_->token_ids.end()) return std::nullopt;
  return it->second;
}

// Counts unused ids in between as well, so it can exceed the number of tokens.
std::size_t Tokenizer::vocab_size() const { return impl_->id_bytes.size(); }

std::string TokenStreamDecoder::push(int32_t id) {
  const int32_t one[] = {id};
  pending_ += tokenizer_.decode(one);
  // Hold back the last character when its lead byte promises more bytes than have come.
  std::size_t cut = pending_.size();
  // Looking back three bytes is enough: the longest character has four, so an unfinished one shows
  // at most three. After C3 alone, needed is 2 and back is 1, so the byte is held; once A9
  // follows, the lead is found at back 2, nothing is missing and both bytes go out.
  for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
    const auto byte = static_cast<unsigned char>(pending_[pending_.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (needed > back) cut = pending_.size() - back;
    break;
  }
  // The view points into pending_, so the text must be built before the erase shifts those bytes.
  std::string text = replace_invalid_utf8(std::string_view(pending_).substr(0, cut));
  pending_.erase(0, cut);
  return text;
}

// No more bytes will come, so the held tail is converted as it stands, without searching for a
// cut.
std::string TokenStreamDecoder::finish() {
  std::string text = replace_invalid_utf8(pending_);
  pending_.clear();
  return text;
}

}  // namespace qnl::lm
