// The trace sink: where the platform's stand-in for software tracing writes, and tests read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct TraceRecord {
    int64_t time; // virtual time, 100 ns
    uint32_t level;
    uint32_t flags;
    std::string text;
};

class TraceSink {
public:
    void Write(int64_t time, uint32_t level, uint32_t flags, std::string text);
    std::vector<TraceRecord> Records() const;
    bool Contains(const std::string& fragment) const;
    size_t Count(const std::string& fragment) const;
    std::string Dump(size_t lastLines = 200) const;
    void Clear();
    void SetEcho(bool echo) { echo_ = echo; }

private:
    mutable std::mutex lock_;
    std::vector<TraceRecord> records_;
    bool echo_ = false;
};

} // namespace sim
