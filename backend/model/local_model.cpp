/*
 * Counts which word followed which one or two words in the retrieved replies, then blends those
 * counts into a base probability or draws words from them. The constructor fills one hash map per
 * order, and find looks a history up there for both mix and sample. mix climbs from the one-word
 * context to the longest one seen, while sample starts at the longest and falls back. Both weigh a
 * context's total against strength_ in the same way, so a change to one must be made to the other.
 */
#include "model/local_model.h"

#include <algorithm>
#include <cassert>

#include "model/kn_math.h"
#include "model/vocabulary.h"

namespace qnl::model {

// Packs the last `length` words into 64 bits, 32 each, so at most two fit: the order is clamped to
// 3 for this reason. Callers make sure that history holds `length` words, or the start index would
// wrap around.
uint64_t LocalModel::key(std::span<const uint32_t> history, size_t length) {
  uint64_t k = 0;
  for (size_t i = history.size() - length; i < history.size(); ++i) k = (k << 32) | history[i];
  return k;
}

LocalModel::LocalModel(const RetrievalIndex& index, std::span<const Neighbour> neighbours,
                       size_t order, double strength)
    : order_(std::clamp<size_t>(order, 2, 3)), strength_(strength), contexts_(order_ - 1) {
  if (neighbours.empty()) return;
  empty_ = false;
  const double best = neighbours.front().score;
  std::vector<uint32_t> framed;
  for (const Neighbour& n : neighbours) {
    const double weight = n.score / best;
    const auto reply = index.reply(n.doc);
    framed.assign(1, kBegin);
    framed.insert(framed.end(), reply.begin(), reply.end());
    framed.push_back(kEnd);
    for (size_t i = 1; i < framed.size(); ++i) {
      // At i = 1 only the start mark precedes the word, so order 2 alone is counted there.
      for (size_t l = 2; l <= order_ && l <= i + 1; ++l) {
        const auto history = std::span<const uint32_t>(framed).first(i);
        Context& c = contexts_[l - 2][key(history, l - 1)];
        c.total += weight;
        auto found = std::find_if(c.followers.begin(), c.followers.end(),
                                  [&](const auto& f) { return f.first == framed[i]; });
        if (found == c.followers.end()) {
          c.followers.emplace_back(framed[i], weight);
        } else {
          found->second += weight;
        }
      }
    }
  }
}

const LocalModel::Context* LocalModel::find(size_t order, std::span<const uint32_t> history) const {
  if (history.size() < order - 1) return nullptr;
  const auto& map = contexts_[order - 2];
  const auto found = map.find(key(history, order - 1));
  return found == map.end() ? nullptr : &found->second;
}

double LocalModel::mix(std::span<const uint32_t> history, uint32_t word, double base) const {
  if (empty_) return base;
  double p = base;
  for (size_t l = 2; l <= order_; ++l) {
    const Context* c = find(l, history);
    if (c == nullptr) break;  // a longer context cannot have been seen either
    double count = 0.0;
    for (const auto& [w, weight] : c->followers) {
      if (w == word) count = weight;
    }
    // With count 1, total 2, strength 4 and p 0.1 this gives 1.4 / 6, about 0.23; a word not among
    // the followers would get 0.4 / 6.
    p = (count + strength_ * p) / (c->total + strength_);
  }
  return p;
}

uint32_t LocalModel::sample(std::span<const uint32_t> history, Rng& rng) const {
  if (empty_) return kNoNode;
  size_t deepest = 1;
  while (deepest < order_ && find(deepest + 1, history) != nullptr) ++deepest;
  for (size_t l = deepest; l >= 2; --l) {
    const Context* c = find(l, history);
    // Stays at this order with probability total / (total + strength_), the share mix gives the
    // counts; otherwise the next shorter context is tried.
    if (rng.uniform() >= c->total / (c->total + strength_)) continue;
    const double target = rng.uniform() * c->total;
    double running = 0.0;
    for (const auto& [w, weight] : c->followers) {
      running += weight;
      if (target < running) return w;
    }
    // Rounding can leave the running sum at or just below the target; the last follower then takes
    // the draw.
    return c->followers.back().first;
  }
  return kNoNode;
}

}  // namespace qnl::model
