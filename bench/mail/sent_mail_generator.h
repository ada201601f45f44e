// Builds a Mail store of generated sent messages shaped like real ones.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qnl::bench {

// Totals of a generated store.
struct GeneratedStore {
  std::filesystem::path root;  // the V<number> folder
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Writes `count` sent .emlx files under home/Library/Mail/V10 (a few hundred per mailbox
// folder, like the real layout): plain and multipart messages, replies with quoted history
// and signatures, folded headers, some non-ASCII text. Deterministic for a given seed.
GeneratedStore generate_sent_mail_store(const std::filesystem::path& home, uint64_t count,
                                        uint32_t seed);

}  // namespace qnl::bench
