#include "runs/user_locks.h"

namespace qnl::backend {

UserLocks::Held::Held(Held&& other) noexcept : owner_(other.owner_), user_(std::move(other.user_)) {
  other.owner_ = nullptr;
}

UserLocks::Held::~Held() {
  if (owner_ != nullptr) owner_->leave(user_);
}

void UserLocks::leave(const std::string& user) {
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(user);
  found->second.lock.unlock();
  if (--found->second.holders == 0) entries_.erase(found);
}

UserLocks::Held UserLocks::hold(std::string_view user) {
  std::string key(user);
  Entry* entry = nullptr;
  {
    std::lock_guard guard(mutex_);
    entry = &entries_[key];
    ++entry->holders;
  }
  // std::map never moves its nodes, and the entry stays while it has holders.
  entry->lock.lock();
  return Held(this, std::move(key));
}

}  // namespace qnl::backend
