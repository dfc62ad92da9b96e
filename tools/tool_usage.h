// Usage errors and --version, alike in every tool; no library needed, so
// that tavro-sim has them too.
#pragma once

#include <getopt.h>

#include <string>

namespace tools {

// The value getopt_long gives --version; TOOLS_LAST_OPTIONS ends every
// tool's table of long options with --help, --version and the terminator.
constexpr int kVersionOption = 0x1000;
// --trace where -v means something else.
constexpr int kTraceOption = 0x1001;
#define TOOLS_LAST_OPTIONS                                          \
    {"help", no_argument, nullptr, 'h'},                            \
        {"version", no_argument, nullptr, tools::kVersionOption}, { \
        nullptr, 0, nullptr, 0                                      \
    }

// A usage error: "<program>: <problem>" (when there is one), the usage
// text's first line and a pointer to --help on standard error; returns 2,
// the exit status of a usage error.
int UsageError(const char *program, const char *usage, const char *problem);

// The problem getopt_long reported with c ('?' or ':', opterr 0 and a
// leading ':' in the option string): "unknown option -q",
// "unknown option --colour", "-n lacks its value".
std::string OptionProblem(int c, char **argv);

// --version: "<program> (tavro_api) 1.8.0" on standard output; returns 0.
int PrintVersion(const char *program);

}  // namespace tools
