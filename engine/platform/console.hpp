// console.hpp: the engine's console. Log lines are UTF-8, so the Windows console is switched
// to the UTF-8 output code page; an interrupt from the user or the system (Ctrl+C, Ctrl+Break
// and closing the console window on Windows; SIGINT and SIGTERM elsewhere) only raises a flag
// that the run's wait loop reads, so shutdown runs on the main thread in its fixed order. A
// Windows program built for the window subsystem has no console of its own: started from a
// terminal it writes into the terminal's console.
// Thread-safety: the flag may be read from any thread; set-up calls belong to start-up.
// Failure: none of these throws; a console that cannot be set up is left as it was.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform {

/// Windows: the console's code pages become UTF-8 (65001). Elsewhere: nothing.
void use_utf8_console();

/// The program's arguments after its name, in UTF-8. Windows reads them from the wide
/// command line (`argv` holds them in the ANSI code page there, which loses any letter
/// outside it); elsewhere they are `argv` as given.
std::vector<std::string> utf8_arguments(int argc, char** argv);

/// Windows: when this process has no console, attaches to its parent's and points the
/// standard output and error streams that are not redirected at it; true when attached.
/// Elsewhere (or with a console already): false, nothing changes.
bool attach_parent_console();

/// Installs the interrupt handler (any number of times).
void install_interrupt_handler();
/// True once an interrupt has come in since start (or since reset_interrupted).
bool interrupted();
void reset_interrupted();
/// Waits until an interrupt has come in or `timeout` has passed; true for an interrupt.
bool wait_interrupted(std::chrono::milliseconds timeout);
/// The orderly shutdown after an interrupt is complete. Windows ends the process as soon as
/// the handler of a console close, log-off or system shutdown returns, so that handler
/// waits for this (a few seconds at most). Elsewhere: nothing.
void shutdown_finished();

}  // namespace platform
