/*
 * Checks how a program ends. Halts, run-time errors, breaks, DOS termination and foreign
 * exceptions must all run the chain of exit procedures, newest first, and give an exit code. The
 * procedures here append letters to a shared trace, so one string shows which ran, in what order
 * and, through the oldest, with which code. runProgram is used for the whole course and catchHalt
 * where the halt itself, its code and its error address matter. Further tests check that interrupt
 * vectors, stubs and the interrupt flag are put back.
 */
#include "runtime/exit_chain.h"

#include <stdexcept>
#include <string>

#include "pc/cpu.h"
#include "pc/host.h"
#include "pc/pic.h"
#include "pc/signals.h"
#include "runtime/crt.h"
#include "runtime/system.h"
#include "runtime_fixture.h"

namespace {

using namespace runtime;
using runtime_test::RuntimeTest;

using ExitChainTest = RuntimeTest;

// Exit procedures are plain functions, as the chain holds function pointers.
std::string g_trace;
// Each holds what the chain pointed to before the matching procedure was installed.
ExitProc g_savedA, g_savedB, g_savedC;

void procA() {
    // The predecessor goes back before any other work, so that the chain can go on even if the
    // rest of a procedure halts.
    exitState().exitProc = g_savedA;
    // This is the oldest procedure and runs last, so the code it records is the one left by those
    // before it.
    g_trace += "A" + std::to_string(exitState().exitCode);
}
void procB() {
    exitState().exitProc = g_savedB;
    g_trace += "B";
}
void procC() {
    exitState().exitProc = g_savedC;
    g_trace += "C";
}
void procBHalts() {
    exitState().exitProc = g_savedB;
    g_trace += "b";
    halt(7);
}
// Leaves exitProc without a successor, so nothing runs after it.
void procForgets() { g_trace += "F"; }
void procClearsError() {
    exitState().exitProc = g_savedC;
    // Clears the address as well as the code, which keeps the run-time error line from being
    // printed.
    exitState().errorAddr.reset();
    exitState().exitCode = 0;
    g_trace += "E";
}

void installABC(ExitProc b = procB, ExitProc c = procC) {
    g_trace.clear();
    g_savedA = installExitProc(procA);
    g_savedB = installExitProc(b);
    g_savedC = installExitProc(c);
}

TEST_F(ExitChainTest, RunsNewestFirstAndEachPutsBackItsPredecessor) {
    installABC();
    int code = runProgram([] { halt(3); });
    EXPECT_EQ(g_trace, "CBA3");
    EXPECT_EQ(code, 3);
    EXPECT_EQ(exitState().exitProc, nullptr);
}

TEST_F(ExitChainTest, HaltInsideAnExitProcedureGoesOnWithTheNextWithTheNewCode) {
    installABC(procBHalts);
    int code = runProgram([] {});
    // The halt comes after B's predecessor was put back, so A is next and sees the new code 7.
    EXPECT_EQ(g_trace, "CbA7");
    EXPECT_EQ(code, 7);
}

TEST_F(ExitChainTest, AProcedureThatDoesNotPutBackEndsTheChain) {
    installABC(procB, procForgets);
    runProgram([] {});
    EXPECT_EQ(g_trace, "F");
}

TEST_F(ExitChainTest, ExitCodeIsCutToEightBits) {
    EXPECT_EQ(runProgram([] { halt(0x1FF); }), 0xFF);
    EXPECT_EQ(runProgram([] {}), 0);
}

TEST_F(ExitChainTest, RunTimeErrorLineOnlyWhilePending) {
    testing::internal::CaptureStdout();
    int code = runProgram([] { runError(201); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 201);
    ASSERT_TRUE(exitState().errorAddr.has_value());
    // The address is still set after the program has ended, so the expected line can be built from
    // it.
    EXPECT_NE(out.find(runtimeErrorLine(201, *exitState().errorAddr)), std::string::npos) << out;

    installABC(procB, procClearsError);
    testing::internal::CaptureStdout();
    code = runProgram([] { runError(2); });
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.find("Runtime error"), std::string::npos) << out;
    // The newest procedure cleared the error and the older two still ran, with code 0. The line
    // was missing, so the decision to print it falls after the chain has had its say.
    EXPECT_EQ(g_trace, "EBA0");
}

TEST_F(ExitChainTest, RunTimeErrorLineForm) {
    // The code is decimal, the address two groups of four upper-case hex digits with leading
    // zeros.
    EXPECT_EQ(runtimeErrorLine(2, ErrorAddr{0x0012, 0xABCD}), "Runtime error 2 at 0012:ABCD.");
    EXPECT_EQ(runtimeErrorLine(203, ErrorAddr{0x0FFF, 0x0000}), "Runtime error 203 at 0FFF:0000.");
}

TEST_F(ExitChainTest, ErrorAddressIsStableAndIndependentOfTheBuildPlace) {
    ErrorAddr a = errorAddrFor("door/node_files.cpp", 120);
    // Whatever stands before the last directory must not count, but that directory does: the same
    // file name under term gives another address.
    EXPECT_EQ(errorAddrFor("/home/x/src/door/node_files.cpp", 120), a);
    EXPECT_EQ(errorAddrFor("/work/main/door/node_files.cpp", 120), a);
    // Pinned: the hash is part of what a sysop may have written down.
    EXPECT_EQ(a, (ErrorAddr{0x08E5, 0xCE67}));
    EXPECT_NE(errorAddrFor("door/node_files.cpp", 121), a);
    EXPECT_NE(errorAddrFor("term/node_files.cpp", 120), a);
    for (uint32_t line = 1; line < 2000; line += 37)
        EXPECT_LE(errorAddrFor("check/check_flow.cpp", line).seg, 0x0FFF);
    // One source file is one segment, as one unit is one code segment.
    EXPECT_EQ(errorAddrFor("check/check_flow.cpp", 1).seg, errorAddrFor("check/check_flow.cpp", 900).seg);
}

TEST_F(ExitChainTest, RunErrorTakesTheAddressOfItsCaller) {
    // Both statements share one line on purpose: line must be the number at which runError is
    // called.
    const uint32_t line = __LINE__; HaltResult r = catchHalt([] { runError(204); });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, 204);
    EXPECT_EQ(r.errorAddr, errorAddrFor(__FILE__, line));
    HaltResult h = catchHalt([] { halt(5); });
    EXPECT_EQ(h.exitCode, 5);
    EXPECT_FALSE(h.errorAddr.has_value());
}

TEST_F(ExitChainTest, HaltFromAHostHandlerUnwindsThroughTheInterruptGuard) {
    pc::FarPtr stub = pc::installStub([](pc::Regs&) { halt(9); });
    pc::setVector(0x60, stub);
    // Interrupts are switched on first, so the guard has an enabled state to restore and the last
    // check means something.
    pc::sti();
    HaltResult r = catchHalt([] {
        pc::InterruptGuard guard;
        EXPECT_FALSE(pc::interruptsEnabled());
        pc::Regs regs;
        pc::intr(0x60, regs);
    });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, 9);
    EXPECT_TRUE(pc::interruptsEnabled());
    pc::removeStub(stub);
}

TEST_F(ExitChainTest, HaltFromAnIrqHandlerUnwindsAndPutsTheFlagBack) {
    constexpr uint8_t IRQ = 4;
    pc::FarPtr stub = pc::installStub([](pc::Regs&) {
        EXPECT_FALSE(pc::interruptsEnabled());  // handlers run with IF off
        halt(11);
    });
    pc::setVector(uint8_t(pc::pic::MASTER_VECTOR_BASE + IRQ), stub);
    // Clears only bit 4 of the mask, which lets this line through and leaves the others as they
    // were.
    pc::outb(pc::pic::MASTER_DATA, uint8_t(pc::inb(pc::pic::MASTER_DATA) & ~(1 << IRQ)));
    HaltResult r = catchHalt([] {
        // As the request waits for the guard to end, the halt starts while the guard is being
        // released and not in the body.
        pc::InterruptGuard guard;
        pc::setIrqLine(IRQ, true);  // held back until the guard ends
    });
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(r.exitCode, 11);
    EXPECT_TRUE(pc::interruptsEnabled());
    // The line goes down before the stub is removed, so that no request is left for a handler that
    // is gone.
    pc::setIrqLine(IRQ, false);
    pc::removeStub(stub);
}

// A run-time error inside an exit procedure skips the rest of that one; the
// others still run and the runtime reports it with its own line.
void procFailsWriting() {
    exitState().exitProc = g_savedC;
    g_trace += "W";
    runError(101);
}

TEST_F(ExitChainTest, RunTimeErrorInsideAnExitProcedure) {
    installABC(procB, procFailsWriting);
    testing::internal::CaptureStdout();
    int code = runProgram([] {});
    std::string out = testing::internal::GetCapturedStdout();
    // B and A ran after the failure, and A already saw the new code 101.
    EXPECT_EQ(g_trace, "WBA101");
    EXPECT_EQ(code, 101);
    EXPECT_NE(out.find("Runtime error 101 at "), std::string::npos) << out;
}

TEST_F(ExitChainTest, CtrlBreakEndsWithCode255UnlessTheCheckIsOff) {
    installABC();
    EXPECT_EQ(runProgram([] {
                  pc::requestBreak();
                  pc::deliveryPoint();
                  // Would show up in the trace if the break had not ended the program by then.
                  g_trace += "not reached";
              }),
              255);
    EXPECT_EQ(g_trace, "CBA255");

    EXPECT_EQ(runProgram([] {
                  setCheckBreak(false);
                  pc::requestBreak();
                  pc::deliveryPoint();
                  halt(4);
              }),
              4);
}

TEST_F(ExitChainTest, VectorsAreTakenAtStartAndGivenBack) {
    // Static, because a lambda without captures can still use static locals; the list of numbers
    // is repeated inside it for the same reason.
    static pc::FarPtr before[3], during[3];
    static bool ours[3];
    // Divide error, the BIOS's Ctrl-Break and DOS's break vector.
    const uint8_t numbers[3] = {0x00, 0x1B, 0x23};
    for (int i = 0; i < 3; ++i) before[i] = pc::getVector(numbers[i]);
    runProgram([] {
        const uint8_t n[3] = {0x00, 0x1B, 0x23};
        for (int i = 0; i < 3; ++i) {
            during[i] = pc::getVector(n[i]);
            ours[i] = pc::hasStub(during[i]);
        }
    });
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(during[i], before[i]) << int(numbers[i]);
        EXPECT_TRUE(ours[i]);
        EXPECT_EQ(pc::getVector(numbers[i]), before[i]) << int(numbers[i]);
        // The stub itself must be gone too, not just unhooked from the vector.
        EXPECT_FALSE(pc::hasStub(during[i]));
    }
}

TEST_F(ExitChainTest, DivideErrorAndDosBreakVectors) {
    EXPECT_EQ(runProgram([] {
                  pc::Regs r;
                  // Raises the divide error by calling its vector, which must end as run-time
                  // error 200 with an address.
                  pc::intr(0x00, r);
              }),
              200);
    EXPECT_TRUE(exitState().errorAddr.has_value());
    EXPECT_EQ(runProgram([] {
                  pc::Regs r;
                  pc::intr(0x23, r);
              }),
              255);
    // A break is not a run-time error, so the address left by the run before must have been
    // cleared.
    EXPECT_FALSE(exitState().errorAddr.has_value());
}

TEST_F(ExitChainTest, DosTerminateRunsTheChainWithItsCode) {
    installABC();
    EXPECT_EQ(runProgram([] {
                  pc::Regs r;
                  // Function 4Ch ends a program with the code in AL, here 7.
                  r.ax = 0x4C07;
                  pc::intr(0x21, r);
                  g_trace += "not reached";
              }),
              7);
    EXPECT_EQ(g_trace, "CBA7");
}

TEST_F(ExitChainTest, AForeignExceptionStillRunsTheChain) {
    installABC();
    testing::internal::CaptureStdout();
    // An exception that is not the runtime's own must not escape runProgram: it becomes code 255,
    // and the procedures see that code. Output is captured around it but not checked.
    int code = runProgram([] { throw std::runtime_error("boom"); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 255);
    EXPECT_EQ(g_trace, "CBA255");
}

}  // namespace
