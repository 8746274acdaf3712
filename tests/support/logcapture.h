/*
 * Captures the lines the runtime's logging writes, for assertions.
 */
#ifndef TESTS_SUPPORT_LOGCAPTURE_H
#define TESTS_SUPPORT_LOGCAPTURE_H

#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"

class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        setLogSink(&LogCapture::sink);
    }
    ~LogCapture() { setLogSink(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<std::pair<int, std::string>> &all() const { return lines(); }
    void clear() { lines().clear(); }
    /* True when some line contains text. */
    bool contains(const std::string &text) const
    {
        for (auto &l : lines())
            if (l.second.find(text) != std::string::npos)
                return true;
        return false;
    }
    /* The one line logged, or "" when there were none or several. */
    std::string only() const { return lines().size() == 1 ? lines()[0].second : std::string(); }
    std::string last() const { return lines().empty() ? std::string() : lines().back().second; }
    /* The texts of the lines of one level, in order. */
    std::vector<std::string> atLevel(int level) const
    {
        std::vector<std::string> v;
        for (auto &l : lines())
            if (l.first == level)
                v.push_back(l.second);
        return v;
    }
    size_t count() const { return lines().size(); }

private:
    static std::vector<std::pair<int, std::string>> &lines()
    {
        static std::vector<std::pair<int, std::string>> v;
        return v;
    }
    static void sink(int level, const char *line) { lines().emplace_back(level, line); }
};

#endif
