// loresieve: the knowledge check door. Wires the stand-in PC from the PC_*
// environment, boots it, and runs the door as its DOS program.
#include <cstdio>
#include <cstring>
#include <string>

#include "check/check_flow.h"
#include "door/startup.h"
#include "pc/config.h"
#include "pc/machine.h"
#include "runtime/exit_chain.h"
#include "sysop/startup.h"

namespace {

// The door's own help switch is -? (any other letter is ignored, as DOS doors
// do); a Linux user types --help or -h first, and gets the same screen.
void acceptLinuxHelpSwitches(int argc, char** argv) {
    static char dosHelp[] = "-?";
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) argv[i] = dosHelp;
}

}  // namespace

int main(int argc, char** argv) {
    acceptLinuxHelpSwitches(argc, argv);
    std::string error;
    auto cfg = pc::parseConfig(nullptr, error);
    if (!cfg) {
        std::fprintf(stderr, "loresieve: %s\n", error.c_str());
        return 1;
    }
    pc::boot(*cfg, argc, argv);
    int code = runtime::runProgram([] {
        sysop::startModules();
        check::runKnowledgeCheck();
    });
    pc::shutdown();
    return code;
}
