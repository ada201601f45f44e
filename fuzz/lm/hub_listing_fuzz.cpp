// The hub's answers about a model come over the network: any bytes must be refused or read
// into a commit and file list without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/hub_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)qnl::lm::parse_revision_info(body);
  (void)qnl::lm::parse_tree_listing(body);
  return 0;
}
