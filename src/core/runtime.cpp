/*
 * Starts, drains and stops both pools; the destructor joins blocking_ first because its finished
 * work posts to tasks_.
 */
#include "core/runtime.h"

namespace qnl {

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : tasks_(task_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() {
  blocking_.join();
  tasks_.join();
}

void Runtime::shutdown() {
  stop_.request_stop();
  blocking_.stop();
  tasks_.stop();
}

}  // namespace qnl
