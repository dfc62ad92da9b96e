// log_capture.h - collects the library's log lines during a test.
//
// Switches the log to its file in a fresh temporary directory (which becomes
// the working directory) at the given threshold, and reads the lines back.
// Everything is undone on destruction.  Uses the public interface only.
#ifndef TAVRO_TEST_LOG_CAPTURE_H
#define TAVRO_TEST_LOG_CAPTURE_H

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "tavro_api.h"

class LogCapture {
public:
    explicit LogCapture(int32_t threshold = LOG_VERBOSE) {
        char tmpl[] = "/tmp/tavro_log_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            throw std::runtime_error("getcwd");
        oldCwd_ = cwd;
        if (chdir(dir_.c_str()) != 0) throw std::runtime_error("chdir");
        TAVRO_Ioctl(0, REQ_SET_LOG_OUTPUT, LOG_OUTPUT_FILE);
        TAVRO_Ioctl(0, REQ_SET_LOG_LEVEL,
                    static_cast<uintptr_t>(static_cast<intptr_t>(threshold)));
    }
    ~LogCapture() {
        TAVRO_Ioctl(0, REQ_SET_LOG_LEVEL, 0);
        TAVRO_Ioctl(0, REQ_SET_LOG_OUTPUT, LOG_OUTPUT_STDERR);
        if (chdir(oldCwd_.c_str()) != 0) {}
        unlink((dir_ + "/tavro_api.log").c_str());
        rmdir(dir_.c_str());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // The whole file as written so far (every line is flushed at once).
    std::string text() const {
        std::ifstream in(dir_ + "/tavro_api.log", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The message part of each line: behind the marker and the 29-column prefix.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string &l : lines())
            out.push_back(l.size() > 33 ? l.substr(33) : std::string());
        return out;
    }
    bool contains(const std::string &part) const {
        return text().find(part) != std::string::npos;
    }
    // Whether some line has this marker ("*** ", "+++ ", "--- ") and message.
    bool has(const std::string &marker, const std::string &message) const {
        for (const std::string &l : lines())
            if (l.compare(0, 4, marker) == 0 && l.size() >= 33 &&
                l.substr(33) == message)
                return true;
        return false;
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::string oldCwd_;
};

#endif
