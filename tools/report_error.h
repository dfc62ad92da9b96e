// The tools' one-line error report.
#pragma once

#include <cstdio>

#include "tavro_api.h"

namespace tools {

// "<program>: <what>: <message> (<code>)" on standard error; returns 1.
inline int ReportError(const char *program, const char *what, int32_t code) {
    char msg[64];
    TAVRO_GetErrorString(code, msg, sizeof msg - 1);
    std::fprintf(stderr, "%s: %s: %s (%d)\n", program, what, msg, code);
    return 1;
}

}  // namespace tools
