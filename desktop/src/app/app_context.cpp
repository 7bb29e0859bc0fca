#include "app_context.h"

#include <pthread.h>

#include <exception>
#include <optional>

namespace qv::desktop {

ApplicationContext build_app_context() {
  return ApplicationContext{config::build_app_config(), shell::embedded_assets()};
}

ApplicationContext build_context_thread() { return build_app_context(); }

namespace {

struct ThreadSlot {
  std::optional<ApplicationContext> context;
};

void* context_thread_main(void* arg) {
  auto* slot = static_cast<ThreadSlot*>(arg);
#ifdef __linux__
  pthread_setname_np(pthread_self(), "app-context");
#endif
  try {
    slot->context = build_context_thread();
  } catch (const std::exception&) {
    slot->context.reset();
  }
  return nullptr;
}

}  // namespace

Result<ApplicationContext, ContextFailure> run_context_thread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Error<ContextFailure>{ContextFailure::ThreadNotStarted};
  ThreadSlot slot;
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                 pthread_create(&thread, &attr, context_thread_main, &slot) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return Error<ContextFailure>{ContextFailure::ThreadNotStarted};
  pthread_join(thread, nullptr);
  if (!slot.context) return Error<ContextFailure>{ContextFailure::BuildFailed};
  return std::move(*slot.context);
}

}  // namespace qv::desktop
