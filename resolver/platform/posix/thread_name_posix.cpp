#include <pthread.h>

#include <string>

#include "platform/thread_name.h"

namespace tolvane::resolver {

void SetCurrentThreadName(std::string_view name) {
  // Linux refuses (ERANGE) a name of more than 15 bytes rather than cutting it.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace tolvane::resolver
