#include "tool_usage.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "tavro_api.h"

namespace tools {

int UsageError(const char *program, const char *usage, const char *problem) {
    if (problem != nullptr) std::fprintf(stderr, "%s: %s\n", program, problem);
    const char *end = std::strchr(usage, '\n');
    std::fprintf(stderr, "%.*s\nTry '%s --help' for more.\n",
                 int(end != nullptr ? end - usage : int(std::strlen(usage))),
                 usage, program);
    return 2;
}

std::string OptionProblem(int c, char **argv) {
    // optind is past the word that held the option, unless more letters
    // of a group follow in it.
    const char *word = optind > 0 ? argv[optind - 1] : "";
    const bool longForm = std::strncmp(word, "--", 2) == 0;
    std::string name;
    if (longForm) {
        name = word;
        if (const size_t eq = name.find('='); eq != std::string::npos)
            name.resize(eq);
    } else if (optopt != 0) {
        name = std::string("-") + char(optopt);
    } else {
        name = word;
    }
    if (c == ':') return name + " lacks its value";
    // A known long option given a value it does not take.
    if (longForm && optopt != 0) return name + " takes no value";
    return "unknown option " + name;
}

int PrintVersion(const char *program) {
    std::printf("%s (tavro_api) %d.%d.%d\n", program, TAVRO_VERSION_MAJOR,
                TAVRO_VERSION_MINOR, TAVRO_VERSION_PATCH);
    return 0;
}

}  // namespace tools
