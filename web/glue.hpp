#pragma once

#include <cstddef>
#include <cstdint>

// The page's side of the platform layer (web/glue.js): Web Serial, Web MIDI, the chosen
// files and what the page shows. Calls marked "suspends" wait for the browser; the build
// lists them for asyncify, which unwinds the run into the page's event loop meanwhile.
// Errors are negative codes whose text webErrorText() gives.

extern "C" {

// The run's monotonic clock in milliseconds: performance.now(), except in a run the user
// cancelled, where each call finds it a day later: every deadline has passed at once.
double webNow();

// Standard output (1) or standard error (2) text, whole lines.
void webConsoleWrite(int stream, const char* utf8, size_t length);

// A chosen file's length in bytes, -1 when the page has none by that name; then its bytes.
double webFileSize(const char* path);
void webFileRead(const char* path, uint8_t* destination);

// The granted ports (suspends): their count, then each one's name (malloc'd UTF-8).
int webSerialListPorts();
char* webSerialPortName(int index);

// Returns after `timeout_ms`, or earlier once a granted port was connected (suspends).
void webSerialAwaitConnect(int timeout_ms);

// Asks the user to choose a port (suspends): its index among the listed ports (a port
// not listed yet is added to them), or -1 when the user chose none.
int webSerialChoosePort();

// What the browser says of a listed port (getInfo): USB (with its device's vendor id),
// a Bluetooth link, or neither.
inline constexpr int webSerialPortOther = 0;
inline constexpr int webSerialPortUsb = 1;
inline constexpr int webSerialPortBluetooth = 2;
int webSerialPortKind(int index);
int webSerialPortUsbVendorId(int index);  // 0 when not on USB

// Opens a listed port by name (suspends): a handle above 0, or an error code.
int webSerialOpen(const char* name, uint32_t baudRate);
// Closes a port (suspends) once what was written has left the computer; what a line has
// not taken after `drainLimit_ms`, or after a stalled write or a failure, is dropped.
void webSerialClose(int handle, int drainLimit_ms);
void webSerialFlush(int handle);

// Writes all the bytes (suspends): webSerialWriteDone, webSerialWriteStalled when the port
// took nothing for `stallLimit_ms`, or an error code.
inline constexpr int webSerialWriteDone = 0;
inline constexpr int webSerialWriteStalled = 1;
int webSerialWrite(int handle, const uint8_t* bytes, size_t length, int stallLimit_ms);

// What the page holds of the port's input, else the first bytes within `timeout_ms`
// (suspends): the count (0 after the time-out), or an error code.
int webSerialRead(int handle, uint8_t* buffer, size_t capacity, int timeout_ms);

// The message to every MIDI output (suspends the first time, for the permission, which
// the user may stop waiting for). The page hears how each send went.
void webMidiSendToAll(const uint8_t* message, size_t length);

// Sleeps (suspends); at once in a run the user ended.
void webSleep(int duration_ms);

// The MIDI outputs the browser lists now (suspends the first time, for the permission):
// their count, or -1 without MIDI access; then each one's name (malloc'd UTF-8).
int webMidiListOutputs();
char* webMidiOutputName(int index);
// Returns after `timeout_ms`, or earlier once an output came or went (suspends).
void webMidiAwaitChange(int timeout_ms);

// The transfer's progress for the page's bar.
void webProgress(uint32_t sent, uint32_t total, double elapsed_ms);

// The browser's text of an error code (malloc'd UTF-8).
char* webErrorText(int code);
}
