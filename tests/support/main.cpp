// Test entry: verifier failures and deadlocks end the process, so death tests re-run the binary;
// a failing test also shows the live machine's trace.
#include "sim/machine/machine.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {
class TraceOnFailure : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (!result.failed())
            return;
        if (sim::Machine* machine = sim::Machine::CurrentOrNull()) {
            std::string dump = machine->Trace().Dump(60);
            if (!dump.empty())
                std::fprintf(stderr, "---- trace ----\n%s---- end of trace ----\n", dump.c_str());
        }
    }
};
} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::UnitTest::GetInstance()->listeners().Append(new TraceOnFailure);
    return RUN_ALL_TESTS();
}
