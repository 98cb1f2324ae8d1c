#pragma once
// The program's main: single instance, the application core, the main
// window with its web view, the services, then the event loop on this
// thread. Returns only when another instance took the request; otherwise
// the process ends with the loop's exit code.
namespace tessaron::qt {
int shell_main(int argc, char** argv);
}  // namespace tessaron::qt
