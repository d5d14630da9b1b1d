#include "context_thread.hpp"

#include <pthread.h>

#include <exception>

namespace roamlet {
namespace {

struct Job {
  const std::function<void()>* work;
  std::exception_ptr failure;
};

void* trampoline(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    (*job->work)();
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

// Owns the attribute object so every exit path destroys it.
struct ThreadAttr {
  pthread_attr_t attr;
  bool ok = pthread_attr_init(&attr) == 0;
  ~ThreadAttr() {
    if (ok) pthread_attr_destroy(&attr);
  }
};

}  // namespace

// std::thread cannot choose its stack size, so this uses pthreads directly.
void run_on_context_thread(const std::function<void()>& work) {
  ThreadAttr attr;
  if (!attr.ok || pthread_attr_setstacksize(&attr.attr, context_stack_bytes) != 0) throw ThreadStartError();
  Job job{&work, nullptr};
  pthread_t thread;
  if (pthread_create(&thread, &attr.attr, trampoline, &job) != 0) throw ThreadStartError();
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace roamlet
