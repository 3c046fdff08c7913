/*
 * Carries work to a large-stack thread and brings any exception back to the caller through the
 * shared Job.
 */
#include "extract/large_stack.h"

#include <exception>

namespace tolvane::resolver {
namespace {

struct Job {
  const std::function<void()>* work;
  std::exception_ptr error;
};

void RunJob(void* data) noexcept {
  auto* job = static_cast<Job*>(data);
  try {
    (*job->work)();
  } catch (...) {
    job->error = std::current_exception();
  }
}

}  // namespace

void RunWithLargeStack(const std::function<void()>& work) {
  constexpr std::size_t kStackBytes = std::size_t{512} * 1024 * 1024;
  Job job{&work, nullptr};
  // False means the work has not run, so running it here does not repeat it.
  if (!detail::RunOnThreadWithStack(kStackBytes, &RunJob, &job)) {
    work();
    return;
  }
  if (job.error) {
    std::rethrow_exception(job.error);
  }
}

}  // namespace tolvane::resolver
