// Trace sink storage.
#include "sim/core/trace.h"

#include <cstdio>

namespace sim {

void TraceSink::Write(int64_t time, uint32_t level, uint32_t flags, std::string text) {
    // Only one trailing newline is removed, because echo and Dump add their own. For example,
    // "x\n\n" keeps one newline.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::lock_guard<std::mutex> guard(lock_);
    if (echo_)
        std::fprintf(stderr, "[%10.4f] %s\n", static_cast<double>(time) / 1e7, text.c_str());
    records_.push_back({time, level, flags, std::move(text)});
}

std::vector<TraceRecord> TraceSink::Records() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy, so callers can iterate without holding the lock.
    return records_;
}

bool TraceSink::Contains(const std::string& fragment) const { return Count(fragment) > 0; }

size_t TraceSink::Count(const std::string& fragment) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    // Counts records, not occurrences. A record holding the fragment twice counts once, and an
    // empty fragment matches every record.
    for (const auto& r : records_)
        if (r.text.find(fragment) != std::string::npos)
            ++n;
    return n;
}

std::string TraceSink::Dump(size_t lastLines) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::string out;
    // Keeps the last lastLines records. For example, 250 records with lastLines 200 start at index
    // 50, and fewer records than that are all kept.
    size_t first = records_.size() > lastLines ? records_.size() - lastLines : 0;
    char stamp[32];
    for (size_t i = first; i < records_.size(); ++i) {
        std::snprintf(stamp, sizeof stamp, "[%10.4f] ", static_cast<double>(records_[i].time) / 1e7);
        out += stamp;
        out += records_[i].text;
        out += '\n';
    }
    return out;
}

void TraceSink::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    records_.clear();
}

} // namespace sim
