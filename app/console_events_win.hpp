#pragma once

// The Windows console's Ctrl-C, Ctrl-Break and close events end the tool at once, with
// every port given back first (releaseOpenPorts). Called once, at the start, from the
// thread that runs the tool: that thread is stopped where it is before the ports go.
void endOnConsoleEvents();
