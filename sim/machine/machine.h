// One simulated computer: its clock and scheduler, trace sink, registry and settings. The
// platform layers attach their per-machine state to it as extensions.
#pragma once

#include "sim/core/scheduler.h"
#include "sim/core/trace.h"
#include "sim/machine/registry_store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct MachineSettings {
    uint32_t ntddiVersion = 0x0A000000;  // what RtlIsNtDdiVersionAvailable compares against
    uint32_t usbFrameStart = 0;          // the USB frame counter at virtual time 0 (ms)
    VirtualTime timeLimit = Seconds(3600);
    double wallPace = 0.0;               // demonstrations only
    bool echoTrace = false;              // copy every trace line to stderr as it is written
};

struct MachineExtension {
    virtual ~MachineExtension() = default;
};

class Machine {
public:
    explicit Machine(MachineSettings settings = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine being run; one at a time per process.
    static Machine& Current();
    static Machine* CurrentOrNull();

    const MachineSettings& Settings() const { return settings_; }
    MachineSettings& MutableSettings() { return settings_; }
    Scheduler& Clock() { return scheduler_; }
    TraceSink& Trace() { return trace_; }
    RegistryStore& Registry() { return registry_; }

    // Per-machine state of a layer, destroyed in reverse order of creation, before the clock.
    template <class T> T* FindExtension() {
        for (auto& e : extensions_)
            if (auto* p = dynamic_cast<T*>(e.get()))
                return p;
        return nullptr;
    }
    template <class T> T& AddExtension(std::unique_ptr<T> extension) {
        T& ref = *extension;
        extensions_.push_back(std::move(extension));
        return ref;
    }
    // Destroys the extensions now (the owner's teardown wants them gone before other members).
    void DestroyExtensions();
    bool TearingDown() const { return tearingDown_; }

private:
    MachineSettings settings_;
    Scheduler scheduler_;
    TraceSink trace_;
    RegistryStore registry_;
    std::vector<std::unique_ptr<MachineExtension>> extensions_;
    bool tearingDown_ = false;
};

} // namespace sim
