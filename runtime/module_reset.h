// One reset for the whole kit. Each module with state registers how to put
// it back at its load values, with a file-level ModuleReset next to the
// state itself; resetModules() runs them all, lower layers first, so that a
// reset may rely on the layers below it being back at their load values.
//
// A registration lives in the file that holds the state, so whenever the
// linker keeps the state it keeps the registration too; a module a program
// does not link has no state to put back.
#pragma once
#include <cstdint>

namespace runtime {

// The kit's layers, lowest first: the order in which their modules reset.
enum class Layer : uint8_t { RUNTIME, COMM, SESSION, TERM, DOOR, SYSOP, CHECK };

class ModuleReset {
public:
    ModuleReset(Layer layer, void (*reset)());
    ModuleReset(const ModuleReset&) = delete;
    ModuleReset& operator=(const ModuleReset&) = delete;

private:
    friend void resetModules();
    Layer layer_;
    void (*reset_)();
    ModuleReset* next_ = nullptr;
};

// Puts every registered module back at its load values, layer by layer. For
// a machine booted afresh: nothing is given back to the old one (vectors,
// memory, files), and the UART driver makes its interrupt entry points anew.
void resetModules();

}  // namespace runtime
