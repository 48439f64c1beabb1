// Lines the program's log wrote while an object of this kind lived (any thread may write).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

class LogLines {
public:
    LogLines() {
        log_set_sink(
            [](void* self, LogLevel, const char* line) {
                auto* me = static_cast<LogLines*>(self);
                std::lock_guard<std::mutex> g(me->lock_);
                me->lines_.emplace_back(line);
            },
            this);
    }
    ~LogLines() { log_set_sink(nullptr, nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    // Every line, each ended by "\n".
    std::string all() {
        std::string text;
        for (const std::string& line : lines()) text += line + "\n";
        return text;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        lines_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};
