#pragma once

#include <string>
#include <thread>

// A device that answers as fast as the pseudo-terminal allows: it cuts the byte stream
// into frames by their length field and answers each at once with the reply length the
// tool waits for (set 24, wipe 11, data 18). It checks nothing and keeps nothing, so
// that the transfer benchmark measures the tool and the pty, not the device.
// It holds the master side only, as a device holds nothing of its port: the tool finds
// a port that another program has open busy.
struct PtyResponder {
    ~PtyResponder();  // stops answering, also when a benchmark ends early

    int master = -1;
    int stopRead = -1;
    int stopWrite = -1;
    std::string path;  // the port's path, for the tool to open
    std::thread server;
};

// Opens the pty pair (raw mode) and starts answering; throws std::system_error.
void startResponder(PtyResponder& responder);
void stopResponder(PtyResponder& responder);
