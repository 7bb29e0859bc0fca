// The application context: the compiled-in configuration with the embedded web interface, built
// once at start-up on a thread of its own and read-only afterwards.
#pragma once

#include <span>

#include "app_config.h"
#include "assets.h"
#include "qv/result.h"

namespace qv::desktop {

struct ApplicationContext {
  config::AppConfig config;
  std::span<const shell::Asset> assets;
};

inline constexpr std::size_t kContextThreadStack = 8'388'608;

// Assembles the context from constants; reads nothing from outside the program.
ApplicationContext build_app_context();
// The body of the context thread.
ApplicationContext build_context_thread();

// Runs build_context_thread on a new thread with an 8 MiB stack and waits for it. Errors: the
// thread could not be started ("unable to create thread with 8MiB stack"), or the building
// failed (the context could not be created).
enum class ContextFailure { ThreadNotStarted, BuildFailed };
Result<ApplicationContext, ContextFailure> run_context_thread();

}  // namespace qv::desktop
