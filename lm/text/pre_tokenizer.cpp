/*
 * Cuts text into the pieces that are later merged on their own. parse_pre_tokenizer flattens the
 * JSON description into a list of steps with compiled patterns, and pre_tokenize runs the text
 * through them in order, each step cutting the pieces of the one before. RegexScratch holds the
 * match state that all steps share. Pieces are views, so the text and the arena must outlive them.
 */
#include "text/pre_tokenizer.h"

// Must come before the include: it makes the plain pcre2 names stand for the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <string>

namespace qnl::lm {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The GPT-2 pattern ByteLevel splits by when use_regex is set.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// A hostile file can declare a pattern that backtracks without end; these bound its cost.
constexpr uint32_t kMatchLimit = 1'000'000;
// Holds for the interpreter only; JIT code ignores it and is bounded by its stack.
constexpr uint32_t kDepthLimit = 10'000;
// The JIT stack starts at 32 KiB and may grow to 1 MiB. A match that needs more fails, and
// find_all stops there.
constexpr std::size_t kJitStackMin = std::size_t{32} << 10;
constexpr std::size_t kJitStackMax = std::size_t{1} << 20;

// Bytes of the UTF-8 character at `at`, or 1 for a byte that starts none.
std::size_t char_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0) {
    // Leads above F4 also reach this branch, and no character starts with them, so they count as
    // single bytes.
    length = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC2) {
    length = 2;
  }
  // A character cut off by the end of the text counts as one byte, which keeps the reads below in
  // range.
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// A missing or non-string behavior is an error like an unknown name; there is no default.
Result<SplitBehavior> parse_behavior(const nlohmann::json& value) {
  static constexpr std::pair<std::string_view, SplitBehavior> kNames[] = {
      {"Removed", SplitBehavior::removed},
      {"Isolated", SplitBehavior::isolated},
      {"MergedWithPrevious", SplitBehavior::merged_with_previous},
      {"MergedWithNext", SplitBehavior::merged_with_next},
      {"Contiguous", SplitBehavior::contiguous},
  };
  if (value.is_string()) {
    for (const auto& [name, behavior] : kNames) {
      if (value.get_ref<const std::string&>() == name) return behavior;
    }
  }
  const std::string name = value.is_string() ? value.get<std::string>() : "(none)";
  return Error::read_error("tokenizer.json: unknown Split behavior \"" + name + "\"");
}

// A value of the wrong type is treated like a missing one and gives the fallback.
bool flag(const nlohmann::json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Walks nested Sequences depth first, so the steps come out in the order they run. On failure
// `steps` may hold the earlier ones; parse_pre_tokenizer then drops the list.
Status append_steps(const nlohmann::json& value, int depth, std::vector<PreTokenizerStep>& steps) {
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) {
    return Error::read_error("tokenizer.json: a pre-tokenizer without a type");
  }
  const auto& type = value["type"].get_ref<const std::string&>();
  if (type == "Sequence") {
    const auto it = value.find("pretokenizers");
    // The outermost Sequence has depth 0, so nine may be nested; the bound keeps a deep file from
    // exhausting the stack.
    if (it == value.end() || !it->is_array() || depth > 8) {
      return Error::read_error("tokenizer.json: a pre-tokenizer Sequence without its list");
    }
    for (const auto& item : *it) {
      auto status = append_steps(item, depth + 1, steps);
      if (!status) return status;
    }
    return Ok{};
  }
  PreTokenizerStep step;
  if (type == "Split") {
    const auto pattern = value.find("pattern");
    const bool is_regex = pattern != value.end() && pattern->is_object() &&
                          pattern->contains("Regex") && (*pattern)["Regex"].is_string();
    const bool is_string = pattern != value.end() && pattern->is_object() &&
                           pattern->contains("String") && (*pattern)["String"].is_string();
    if (!is_regex && !is_string) {
      return Error::read_error("tokenizer.json: a Split pre-tokenizer without a pattern");
    }
    // Regex wins when a pattern gives both forms.
    const auto& text = (*pattern)[is_regex ? "Regex" : "String"].get_ref<const std::string&>();
    auto regex = Regex::compile(text, !is_regex);
    if (!regex) return std::move(regex).error();
    // With no behavior in the file a JSON null is passed, which parse_behavior rejects.
    auto behavior = parse_behavior(value.contains("behavior") ? value["behavior"] : nullptr);
    if (!behavior) return std::move(behavior).error();
    // Shared ownership lets copies of a step use the same compiled pattern.
    step.regex = std::make_shared<const Regex>(std::move(regex).value());
    step.behavior = *behavior;
    step.invert = flag(value, "invert", false);
  } else if (type == "Digits") {
    // char::is_numeric in the reference is the N categories: one piece per digit, or runs.
    auto regex = Regex::compile(R"(\p{N})", false);
    if (!regex) return std::move(regex).error();
    step.regex = std::make_shared<const Regex>(std::move(regex).value());
    // The pattern matches one digit at a time, so the behavior decides the grouping: "a12b" gives
    // a, 1, 2, b when isolated and a, 12, b when contiguous.
    step.behavior = flag(value, "individual_digits", false) ? SplitBehavior::isolated
                                                            : SplitBehavior::contiguous;
  } else if (type == "ByteLevel") {
    step.kind = PreTokenizerStep::Kind::byte_level;
    step.add_prefix_space = flag(value, "add_prefix_space", true);
    // With use_regex off the pattern stays null, and pre_tokenize passes the piece on whole.
    if (flag(value, "use_regex", true)) {
      auto regex = Regex::compile(kByteLevelPattern, false);
      if (!regex) return std::move(regex).error();
      step.regex = std::make_shared<const Regex>(std::move(regex).value());
    }
  } else {
    return Error::read_error("tokenizer.json: pre-tokenizer \"" + type +
                             "\" is not supported (only Split, Digits and ByteLevel)");
  }
  steps.push_back(std::move(step));
  return Ok{};
}

// Cuts `piece` by the step's matches as the reference's split does for each behavior.
void split_piece(const PreTokenizerStep& step, std::string_view piece, RegexScratch& scratch,
                 Spans& found, std::vector<std::string_view>& out) {
  found.clear();
  scratch.find_all(*step.regex, piece, found);
  // Needs no list of parts, so it avoids the two allocations below. Empty matches and gaps are
  // left out here too.
  if (step.behavior == SplitBehavior::isolated && !step.invert) {
    // The common case (ByteLevel's own pattern, single digits): matches and gaps as they are.
    std::size_t previous = 0;
    for (const auto& [begin, end] : found) {
      if (previous != begin) out.push_back(piece.substr(previous, begin - previous));
      if (end != begin) out.push_back(piece.substr(begin, end - begin));
      previous = end;
    }
    if (previous != piece.size()) out.push_back(piece.substr(previous));
    return;
  }
  // Matches and the gaps between them, in order, each flagged as matched or not.
  struct Part {
    std::size_t begin, end;
    // Already takes `invert` into account: when it is set, the gaps count as matched and the
    // matches don't.
    bool matched;
  };
  std::vector<Part> parts;
  // n matches have at most n + 1 gaps around them.
  parts.reserve(found.size() * 2 + 1);
  std::size_t previous = 0;
  for (const auto& [begin, end] : found) {
    if (previous != begin) parts.push_back({previous, begin, step.invert});
    parts.push_back({begin, end, !step.invert});
    previous = end;
  }
  if (previous != piece.size()) parts.push_back({previous, piece.size(), step.invert});

  std::vector<std::pair<std::size_t, std::size_t>> kept;
  kept.reserve(parts.size());
  bool previous_matched = false;
  switch (step.behavior) {
    case SplitBehavior::removed:
      for (const auto& part : parts) {
        if (!part.matched) kept.emplace_back(part.begin, part.end);
      }
      break;
    case SplitBehavior::isolated:
      for (const auto& part : parts) kept.emplace_back(part.begin, part.end);
      break;
    case SplitBehavior::merged_with_previous:
      for (const auto& part : parts) {
        // Only the first of several adjacent matches joins the part before it: "a--b" split at "-"
        // gives a-, -, b.
        if (part.matched && !previous_matched && !kept.empty()) {
          kept.back().second = part.end;
        } else {
          kept.emplace_back(part.begin, part.end);
        }
        previous_matched = part.matched;
      }
      break;
    case SplitBehavior::merged_with_next:
      // The mirror image, walked from the end, so `previous_matched` speaks of the part to the
      // right: "a--b" gives a, -, -b.
      for (std::size_t i = parts.size(); i-- > 0;) {
        const Part& part = parts[i];
        if (part.matched && !previous_matched && !kept.empty()) {
          kept.back().first = part.begin;
        } else {
          kept.emplace_back(part.begin, part.end);
        }
        previous_matched = part.matched;
      }
      // The pieces were collected last to first, and callers need them in text order.
      std::reverse(kept.begin(), kept.end());
      break;
    case SplitBehavior::contiguous:
      for (const auto& part : parts) {
        // Neighbours of the same kind fuse: "a--b" gives a, --, b. The empty check is for a
        // leading gap, which equals the initial false but has nothing to extend.
        if (part.matched == previous_matched && !kept.empty()) {
          kept.back().second = part.end;
        } else {
          kept.emplace_back(part.begin, part.end);
        }
        previous_matched = part.matched;
      }
      break;
  }
  for (const auto& [begin, end] : kept) {
    // Empty matches end here; pre_tokenize relies on no piece being empty.
    if (end > begin) out.push_back(piece.substr(begin, end - begin));
  }
}

}  // namespace

void Regex::CodeFree::operator()(pcre2_code* code) const { pcre2_code_free(code); }

Regex::~Regex() = default;

// Text with broken UTF-8 can still be searched, as PCRE2 then matches only within its valid
// stretches. For a regex, UCP makes classes such as \s follow Unicode.
Result<Regex> Regex::compile(std::string_view pattern, bool literal) {
  // PCRE2 takes no class options with a literal.
  const uint32_t options =
      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (literal ? PCRE2_LITERAL : PCRE2_UCP);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return Error::read_error("tokenizer.json: pattern does not compile at offset " +
                             std::to_string(offset) + ": " +
                             reinterpret_cast<const char*>(message));
  }
  // Without JIT (unsupported CPU) matching still works, only slower.
  const bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  // Ownership of the compiled code passes to the Regex, which frees it through CodeFree.
  return Regex(code, jit);
}

// One offset pair is enough, since only the bounds of the whole match are read. Each match
// overwrites it, so a scratch must not be used by two threads at once.
RegexScratch::RegexScratch()
    : data_(pcre2_match_data_create(1, nullptr)),
      context_(pcre2_match_context_create(nullptr)),
      jit_stack_(pcre2_jit_stack_create(kJitStackMin, kJitStackMax, nullptr)) {
  assert(data_ != nullptr && context_ != nullptr);
  pcre2_set_match_limit(context_, kMatchLimit);
  pcre2_set_depth_limit(context_, kDepthLimit);
  // The JIT stack is optional: without it, JIT code uses its own small default.
  if (jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
}

RegexScratch::~RegexScratch() {
  if (jit_stack_ != nullptr) pcre2_jit_stack_free(jit_stack_);
  pcre2_match_context_free(context_);
  pcre2_match_data_free(data_);
}

void RegexScratch::find_all(const Regex& regex, std::string_view text, Spans& spans) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t start = 0;
  // No real offset has this value, so an empty match at position 0 is still accepted the first
  // time.
  std::size_t last_match_end = PCRE2_UNSET;
  // Equality is allowed so that an empty match at the very end is found.
  while (start <= text.size()) {
    const int rc =
        regex.jit() ? pcre2_jit_match(regex.code(), subject, text.size(), start, 0, data_, context_)
                    : pcre2_match(regex.code(), subject, text.size(), start, 0, data_, context_);
    // Zero is still a match: the pattern has groups that don't fit the single offset pair.
    if (rc < 0) break;  // no match, or a limit reached: the rest stays one gap
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
    const std::size_t begin = ovector[0];
    const std::size_t end = ovector[1];
    if (end < begin) break;  // \K tricks; nothing sensible to cut
    // An empty match right where the last one ended would repeat forever: step over a char.
    if (begin == end && last_match_end == end) {
      // For "x*" on "ab", the empty match at 0 is recorded, found again and skipped, then the same
      // happens at 1 and 2. At the end the step is 1, which ends the loop.
      start += start < text.size() ? char_length(text, start) : 1;
      continue;
    }
    spans.emplace_back(begin, end);
    start = end;
    last_match_end = end;
  }
}

Result<std::vector<PreTokenizerStep>> parse_pre_tokenizer(const nlohmann::json& value) {
  if (value.is_null()) {
    return Error::read_error("tokenizer.json: no pre-tokenizer; not a byte-level tokenizer");
  }
  std::vector<PreTokenizerStep> steps;
  auto status = append_steps(value, 0, steps);
  if (!status) return std::move(status).error();
  // ByteLevel may appear only once and only at the end, so every Split or Digits step sees the
  // text before a space is added.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == PreTokenizerStep::Kind::byte_level && i + 1 != steps.size()) {
      return Error::read_error("tokenizer.json: ByteLevel must be the last pre-tokenizer");
    }
  }
  if (steps.empty() || steps.back().kind != PreTokenizerStep::Kind::byte_level) {
    return Error::read_error("tokenizer.json: no ByteLevel pre-tokenizer; not a byte-level BPE");
  }
  return steps;
}

// `pieces` is replaced on each call, but `arena` only grows. The caller may clear it once the
// pieces are no longer used.
void pre_tokenize(const std::vector<PreTokenizerStep>& steps, std::string_view text,
                  RegexScratch& scratch, std::vector<std::string_view>& pieces,
                  std::vector<std::unique_ptr<std::string>>& arena) {
  pieces.clear();
  if (text.empty()) return;
  pieces.push_back(text);
  std::vector<std::string_view> next;
  Spans found;
  for (const auto& step : steps) {
    next.clear();
    for (std::string_view piece : pieces) {
      if (step.kind == PreTokenizerStep::Kind::byte_level) {
        // front() needs a non-empty piece, which holds because empty text returned early and
        // split_piece drops empty cuts. The space goes before every piece that reaches this step,
        // not only the first.
        if (step.add_prefix_space && piece.front() != ' ') {
          // Each string has its own allocation, so growth of the arena doesn't move the characters
          // `piece` points to. "hi" becomes " hi".
          auto spaced = std::make_unique<std::string>(piece.size() + 1, ' ');
          spaced->replace(1, piece.size(), piece);
          piece = *spaced;
          arena.push_back(std::move(spaced));
        }
        if (step.regex == nullptr) {
          next.push_back(piece);
          continue;
        }
      }
      split_piece(step, piece, scratch, found, next);
    }
    // The output becomes the next step's input, and the old buffer is reused.
    pieces.swap(next);
  }
}

}  // namespace qnl::lm
