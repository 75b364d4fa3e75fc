#pragma once
// Opening a shared library on demand and filling a table of its functions.
// The library is opened RTLD_LOCAL and never closed: nothing it exports joins
// the process's global names, and no handle or callback can outlive it.
#include <dlfcn.h>

#include <string>

namespace velnor::platform {

// The library's handle, or nullptr with `error` saying why.
inline void* open_library(const std::string& name, std::string& error) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = "cannot load " + name + (why ? std::string(": ") + why : std::string());
    }
    return handle;
}

// Fills `slot` from the library's own symbol; the first one missing names itself in `error`.
template <typename F>
bool resolve(void* handle, const char* symbol, F& slot, std::string& error) {
    void* address = dlsym(handle, symbol);
    if (!address) {
        if (error.empty()) error = std::string("library lacks ") + symbol;
        return false;
    }
    slot = reinterpret_cast<F>(address);
    return true;
}

}  // namespace velnor::platform
