// Captures log lines for the lifetime of the object, at a chosen verbosity.
#pragma once

#include <cstdio>
#include <string>

#include "qev/log.h"

class log_capture {
public:
    explicit log_capture(int level = LOG_DEBUG)
        : file_(std::tmpfile()), saved_output_(log_output), saved_level_(traceLevel.load()) {
        log_output = file_;
        traceLevel = level;
    }
    ~log_capture() {
        log_output = saved_output_;
        traceLevel = saved_level_;
        if (file_) std::fclose(file_);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Everything logged so far.
    std::string text() const {
        std::string out;
        if (!file_) return out;
        std::fflush(file_);
        long end = std::ftell(file_);
        std::rewind(file_);
        out.resize(static_cast<std::size_t>(end > 0 ? end : 0));
        if (!out.empty()) out.resize(std::fread(out.data(), 1, out.size(), file_));
        std::fseek(file_, 0, SEEK_END);
        return out;
    }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
    // Everything logged since the last take() (or clear()), which is then
    // forgotten.
    std::string take() {
        std::string out = text();
        clear();
        return out;
    }
    void clear() {
        if (!file_) return;
        std::fclose(file_);
        file_ = std::tmpfile();
        log_output = file_;
    }

private:
    FILE* file_;
    FILE* saved_output_;
    int saved_level_;
};
