#include "runtime/module_reset.h"

namespace runtime {

namespace {
// Constant-initialised, so it is empty before the first registration runs,
// whatever order the files' initialisers run in. Kept sorted by layer.
constinit ModuleReset* g_first = nullptr;
}

ModuleReset::ModuleReset(Layer layer, void (*reset)()) : layer_(layer), reset_(reset) {
    ModuleReset** at = &g_first;
    while (*at != nullptr && (*at)->layer_ <= layer) at = &(*at)->next_;
    next_ = *at;
    *at = this;
}

void resetModules() {
    for (ModuleReset* m = g_first; m != nullptr; m = m->next_) m->reset_();
}

}  // namespace runtime
