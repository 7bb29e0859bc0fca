// A program started to outlive its terminal (SIGHUP ignored, as `nohup` and detaching launchers
// start it) takes its web engine's processes along. The engine's processes are started with SIGHUP
// back at its default, and when a terminal closes, its shell sends SIGHUP to each of its jobs'
// process groups: without a session of its own, the program would go on with its page's web process
// (and the engine's network process) killed. So the program moves to a session of its own before
// anything of the toolkit or the engine starts, and everything it starts is born there.
#pragma once

namespace qv::shell {

// Puts the program in a session of its own. A process that leads its process group (a job of an
// interactive shell) cannot start one: a child of it carries on as the program in a new session,
// and this process stays behind as the job its shell knows, waiting for the program, handing
// SIGTERM and SIGINT on to it, and ending as it ends (its exit status, or the signal that ended
// it); the program does not outlive it. Returns in the process that carries on as the program;
// when no session can be had, the program carries on where it is, saying so on standard error.
// Called on the main thread before any other thread runs.
void start_own_session();

}  // namespace qv::shell
