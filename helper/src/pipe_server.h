// The helper's pipe server: one connection at a time, one request per connection.
#pragma once

namespace qv::helper {

// Serves the helper pipe (\\.\pipe\qorva_helper on Windows, /run/qorva/qorva_helper on Linux)
// for the life of the process and never returns. The service main runs it on a detached thread
// of its own; the foreground run of `run`/`daemon` calls it on the main thread.
[[noreturn]] void serve_pipe();

}  // namespace qv::helper
