// vlorsim: assembles a simulated computer, loads the driver and runs the stack.
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kVersion = "0.1.0";

void PrintHelp() {
    std::printf("usage: vlorsim <command> [options]\n"
                "\n"
                "commands:\n"
                "  version    print the version of the simulator and driver package\n"
                "  --help     print this text\n");
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
        PrintHelp();
        return 0;
    }
    if (std::strcmp(argv[1], "version") == 0) {
        std::printf("vlorsim %s\n", kVersion);
        return 0;
    }
    std::fprintf(stderr, "vlorsim: unknown command '%s' (try --help)\n", argv[1]);
    return 1;
}
