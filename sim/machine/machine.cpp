// Machine construction and the process-wide pointer to the live machine.
#include "sim/machine/machine.h"

#include "sim/core/verifier.h"

namespace sim {
namespace {
// Set by the constructor and cleared by the destructor; Current() and CurrentOrNull() read it,
// which is why building a second machine while one is alive fails.
Machine* gCurrent = nullptr;
}

Machine::Machine(MachineSettings settings)
    : settings_(settings), scheduler_(SchedulerConfig{settings.timeLimit, settings.wallPace}) {
    if (gCurrent != nullptr)
        Fail(rule::kInvalidCall, "a second machine was built while one is alive");
    gCurrent = this;
    trace_.SetEcho(settings.echoTrace);
    // From here on, a failure report carries the trace collected so far; the destructor removes
    // this hook before the trace goes away.
    SetFailureContext([this] { return trace_.Dump(); });
}

Machine::~Machine() {
    DestroyExtensions();
    SetFailureContext(nullptr);
    gCurrent = nullptr;
}

void Machine::DestroyExtensions() {
    tearingDown_ = true;
    while (!extensions_.empty())
        extensions_.pop_back();
}

Machine& Machine::Current() {
    if (gCurrent == nullptr)
        Fail(rule::kInvalidCall, "a platform call with no machine built");
    return *gCurrent;
}

Machine* Machine::CurrentOrNull() { return gCurrent; }

} // namespace sim
