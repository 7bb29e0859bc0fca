// qorva-desktop: the desktop agent's window, tray icon and native side.
#include "lib.h"

int main() { qv::desktop::run_app(); }
