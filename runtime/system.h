// The runtime's own start and end around the program: the interrupt vectors
// it takes over (divide error, Ctrl-Break, Ctrl-C), the break handler of the
// stand-in PC, the standard text files and the CRT's first look at the
// screen; and the final steps after the exit chain.
#pragma once
#include <cstdint>

namespace runtime {

// INT 00h divide error -> run-time error 200; INT 1Bh (the BIOS Ctrl-Break)
// and the PC's break handler -> the CRT's break check; INT 23h (DOS Ctrl-C)
// -> halt(255); a DOS terminate (4Ch) -> halt with its code, so that it too
// runs the exit chain. Each vector is taken through DOS 35h/25h and given back in
// the final steps. Safe to call twice.
void runtimeStartup();
// Closes the standard input and output, gives the vectors back, and writes
// "Runtime error N at SSSS:OOOO." to standard output when a run-time error is
// still pending. Never ends the program itself.
void runtimeFinalSteps();

// Around a child program that runs while this program is swapped out of
// memory: the vectors taken at start go back to the owners found then, and
// are taken again afterwards. Nothing happens before runtimeStartup.
void runtimeReleaseVectors();
void runtimeRetakeVectors();

constexpr int RUNTIME_ERROR_DIVISION_BY_ZERO = 200;
constexpr int EXIT_CODE_BREAK = 255;

}  // namespace runtime
