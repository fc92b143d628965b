// loresieve: the knowledge check door. Wires the stand-in PC from the PC_*
// environment, boots it, and runs the door as its DOS program.
#include <cstdio>
#include <string>

#include "check/check_flow.h"
#include "door/startup.h"
#include "pc/config.h"
#include "pc/machine.h"
#include "runtime/exit_chain.h"

int main(int argc, char** argv) {
    std::string error;
    auto cfg = pc::parseConfig(nullptr, error);
    if (!cfg) {
        std::fprintf(stderr, "loresieve: %s\n", error.c_str());
        return 1;
    }
    pc::boot(*cfg, argc, argv);
    int code = runtime::runProgram([] {
        door::startModules();
        check::runKnowledgeCheck();
    });
    pc::shutdown();
    return code;
}
