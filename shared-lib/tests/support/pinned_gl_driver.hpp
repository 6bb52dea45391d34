#pragma once

// Keeps Mesa's loaded GL drivers (`*_dri.so`) in the process until exit.
//
// Terminating the EGL display of an X connection of our own lets Mesa unload
// its driver, and the driver keeps a little state (two linked blocks of 56
// bytes under llvmpipe) that only its own globals point to. Once it is
// unloaded, the leak check at exit finds those blocks unreachable, allocated
// from a mapping that no longer has a name, so no suppression can name the
// driver. Pinned, the driver's globals stay mapped and still reach them.
// Call it while a display is open (its driver is loaded).

#include <dlfcn.h>
#include <link.h>

#include <string_view>

namespace test_support {

inline void pin_loaded_gl_drivers() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.ends_with("_dri.so")) {
                // RTLD_NOLOAD: no second copy, only the flag on the loaded one.
                dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
            }
            return 0;
        },
        nullptr);
}

}  // namespace test_support
