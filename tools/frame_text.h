// Frames as the command-line tools write them.
//
//   123#11223344   standard frame (one to three id digits), up to 8 data bytes
//   1ABCDEF0#AB    extended frame (four to eight id digits)
//   123#R          remote frame
//   123#           standard frame without data
//
// Printed one per line, the device name first:
//   "  can0  123   [2]  11 22", "  can0  01ABCDEF   [0]  remote request"
#pragma once

#include <string>

#include "tavro_api.h"

namespace tools {

// Fills *m from text; false (and *m cleared) when text is not a frame.
bool ParseFrame(const char *text, CanMessage *m);

// The printed line, without its newline; "   (ts N)" is added when
// withTimestamp is set and the frame carries one.
std::string FrameText(const char *dev, const CanMessage &m, bool withTimestamp);

// FrameText plus a newline, on standard output.
void PrintFrame(const char *dev, const CanMessage &m, bool withTimestamp);

}  // namespace tools
