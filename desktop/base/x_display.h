// The X display connections that the agent's own background threads open (the input hooks, the
// health checker's idle reading, screen capture, the foreground window). Xlib's default
// handlers end the whole process on a protocol error or when the server goes away; on these
// connections a protocol error is logged and ignored, and a lost server marks only that
// connection lost, for its owner to close and open again. Connections that are not opened here
// (the shell's toolkit) keep the handlers that were installed before, unless the program names
// what its display's end does. Linux only.
#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace qv::desktop::xdisplay {

// Makes Xlib safe for several threads. Called before any other Xlib call of the process (the
// shell does it first thing); later calls do nothing.
void init_threads();

// Installs the process-wide error and I/O-error handlers, chaining to the ones in place. The
// shell calls it on the main thread once its toolkit has opened the display (the toolkit
// installs handlers of its own there) and before any background thread uses Xlib; open() calls
// it too, for programs without the shell. Later calls do nothing.
void install_handlers();

// What happens when the server of a connection not opened here (the toolkit's) goes away, in place
// of the handler installed before (the toolkit's ends the process with 1 without a word). `ended`
// runs on the thread that met the loss and does not return. Set before the toolkit's loop runs.
void on_display_closed(void (*ended)());

// A new connection to the display named by DISPLAY, or nullptr. `log_target` and `label` name
// the owner in the log lines about the connection.
Display* open(std::string log_target, std::string label);

// The server of `display` (a connection from open()) has gone away: every further Xlib call on
// it returns at once without result, and only close() is left to do.
bool lost(Display* display);

// Closes a connection from open() (nullptr is ignored).
void close(Display* display);

}  // namespace qv::desktop::xdisplay
