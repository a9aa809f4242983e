// vlorsim: assembles a simulated computer, loads the driver and runs the stack.
#include "describe.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {
// Printed by the version command.
constexpr const char* kVersion = "0.2.0";

void PrintHelp() {
    std::printf("usage: vlorsim <command> [options]\n"
                "\n"
                "commands:\n"
                "  describe --profile NAME [--json]\n"
                "  describe --descriptors FILE [--speed full|high] [--vid ID] [--pid ID] [--json]\n"
                "             start the driver for a virtual device and print what it found\n"
                "             (FILE: the device descriptor and the whole configuration descriptor,\n"
                "             as raw bytes or whitespace-separated hex bytes)\n"
                "  describe --list\n"
                "             list the built-in device profiles\n"
                "  version    print the version of the package\n"
                "  --help     print this text\n"
                "\n"
                "Without a command, vlorsim describes the built-in default device (uac2-hs-duplex).\n");
}
} // namespace

// The first argument picks the command and the rest go to it. With no arguments the default
// profile is described, so options given without a command are rejected as an unknown command.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return vlorsim::RunDescribe({"--profile", "uac2-hs-duplex"});
    const std::string& command = args[0];
    // Accepts three spellings of help and exits 0.
    if (command == "--help" || command == "help" || command == "-h") {
        PrintHelp();
        return 0;
    }
    if (command == "version") {
        std::printf("vlorsim %s\n", kVersion);
        return 0;
    }
    if (command == "describe")
        return vlorsim::RunDescribe(std::vector<std::string>(args.begin() + 1, args.end()));
    // An unknown command exits 1 and points to --help instead of printing it.
    std::fprintf(stderr, "vlorsim: unknown command '%s' (try --help)\n", command.c_str());
    return 1;
}
