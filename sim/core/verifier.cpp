// Verifier failure reporting.
#include "sim/core/verifier.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sim {
namespace {
std::mutex gContextLock;
// Set by SetFailureContext and copied under gContextLock by Fail.
std::function<std::string()> gContext;
} // namespace

void SetFailureContext(std::function<std::string()> context) {
    std::lock_guard<std::mutex> guard(gContextLock);
    gContext = std::move(context);
}

void Fail(std::string_view rule, const std::string& detail) {
    static std::mutex once;
    // Never unlocked, because abort ends the process first.
    once.lock(); // a second failing thread waits here until the process is gone
    std::function<std::string()> context;
    {
        std::lock_guard<std::mutex> guard(gContextLock);
        // The copy is taken under the lock and called after the lock is released.
        context = gContext;
    }
    if (context) {
        std::string text = context();
        // An empty context text prints no trace block.
        if (!text.empty())
            std::fprintf(stderr, "---- trace ----\n%s---- end of trace ----\n", text.c_str());
    }
    std::fprintf(stderr, "VERIFIER FAILURE %.*s: %s\n", static_cast<int>(rule.size()), rule.data(),
                 detail.c_str());
    std::fflush(stderr);
    // abort runs no destructors, so teardown checks such as the scheduler's leak report never
    // follow a failure.
    std::abort();
}

} // namespace sim
