// A simulated machine for a test, with the test's own thread attached to it as a sim thread.
#pragma once

#include "sim/machine/machine.h"

namespace testsupport {

class TestMachine {
  public:
    explicit TestMachine(sim::MachineSettings settings = {});
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    sim::Machine& Machine() { return machine_; }
    sim::Scheduler& Clock() { return machine_.Clock(); }
    sim::VirtualTime Now() { return machine_.Clock().Now(); }

  private:
    sim::Machine machine_; // declared first: the thread detaches before the machine goes
    sim::ThreadGuard guard_;
};

} // namespace testsupport
