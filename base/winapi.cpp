#include "base/winapi.h"

namespace korva {

HMODULE loadSystemLibrary(const wchar_t* name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

Expected<FARPROC> resolveSystemProc(const wchar_t* library, const char* name) {
    // The module stays loaded for the life of the process: procedures
    // resolved from it are cached by their call sites.
    HMODULE module = loadSystemLibrary(library);
    if (module == nullptr) {
        return fail(lastError());
    }
    FARPROC proc = GetProcAddress(module, name);
    if (proc == nullptr) {
        return fail(lastError());
    }
    return proc;
}

}  // namespace korva
