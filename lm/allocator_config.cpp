// jemalloc reads its settings from this symbol at start. Freed pages are kept for reuse
// instead of being returned after a delay: each training step reallocates the same sizes,
// and returning them cost a sixth of the step in page faults. The peak stays what one step
// needs.
#include <jemalloc/jemalloc.h>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name jemalloc looks up.
const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1";
