// The test machine: a machine, and the test thread attached to its clock.
#include "tests/support/testmachine.h"

namespace testsupport {

TestMachine::TestMachine(sim::MachineSettings settings)
    : machine_(settings), guard_(machine_.Clock(), "test") {}

TestMachine::~TestMachine() = default;

} // namespace testsupport
