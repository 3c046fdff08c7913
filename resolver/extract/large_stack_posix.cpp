/*
 * Runs an entry function on a pthread with the requested stack size and blocks until it ends,
 * reporting whether the thread was started.
 */
#include <pthread.h>

#include "extract/large_stack.h"

namespace tolvane::resolver::detail {
namespace {

struct Start {
  void (*entry)(void*) noexcept;
  void* data;
};

void* Run(void* start) noexcept {
  const auto* what = static_cast<const Start*>(start);
  what->entry(what->data);
  return nullptr;
}

}  // namespace

bool RunOnThreadWithStack(std::size_t bytes, void (*entry)(void*) noexcept, void* data) {
  // The new thread reads this local through a pointer, so the join below must come before
  // returning.
  Start start{entry, data};
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    started = pthread_attr_setstacksize(&attributes, bytes) == 0 &&
              pthread_create(&thread, &attributes, &Run, &start) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (started) {
    pthread_join(thread, nullptr);
  }
  return started;
}

}  // namespace tolvane::resolver::detail
