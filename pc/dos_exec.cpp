// Program execution: the place of EXEC (4Bh) and its return code (4Dh).
//
// EXEC runs a real host process with DOS handles 0-2 as its fds 0-2, in the
// current drive's current directory, with the DOS environment block (PATH
// back in host form); Z:\COMMAND.COM runs the host shell. Until that lands
// here, 4Bh answers "invalid function" so a caller takes its failure path.
// 4Dh already gives what the last termination recorded, once.
#include "pc/dos_state.h"

namespace pc {

namespace {

void fnExec(Regs& r) { dosFail(r, dos_error::INVALID_FUNCTION); }

void fnReturnCode(Regs& r) {
    r.ax = dos().lastTermination;
    dos().lastTermination = 0;  // DOS gives the code only once
    dosOk(r);
}

}  // namespace

void installExecFunctions() {
    auto& f = dos().functions;
    f[0x4B] = fnExec;
    f[0x4D] = fnReturnCode;
}

}  // namespace pc
