// One lock per user that orders what changes or reads a user's derived data: deletions, run
// starts, eval prompts and verdicts, exports. An entry lives only while someone holds or waits
// for it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qnl::backend {

class UserLocks {
 public:
  // A held lock of one user, released when it goes.
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

   private:
    friend class UserLocks;
    Held(UserLocks* owner, std::string user) : owner_(owner), user_(std::move(user)) {}
    UserLocks* owner_;
    std::string user_;
  };

  UserLocks() = default;
  UserLocks(const UserLocks&) = delete;
  UserLocks& operator=(const UserLocks&) = delete;

  // Waits until nobody else holds `user`'s lock, then holds it.
  Held hold(std::string_view user);

 private:
  struct Entry {
    std::mutex lock;
    size_t holders = 0;  // holding or waiting
  };
  void leave(const std::string& user);

  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qnl::backend
