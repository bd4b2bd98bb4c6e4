// Waiting for the signal to end the process: SIGINT or SIGTERM on POSIX
// systems, a console control event on Windows.
#pragma once

namespace devcore {

// Call before any thread starts, so that only the waiting thread sees them.
void BlockTerminationSignals();
// Blocks until the process is asked to end; returns the signal's number.
int WaitForTerminationSignal();

}  // namespace devcore
