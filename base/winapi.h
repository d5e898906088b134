// Windows procedures outside kernel32 are looked up by name at their first
// call, in a library loaded from the Windows system directory only. A call
// gives the procedure's result, or the error of a failed lookup, which the
// caller must handle like any failed call:
//
//     Expected<BOOL> shown = WINAPI_PROC("user32.dll", SetWindowTextW)(window, text.c_str());
//
// A missing library or procedure is never a zero result: for a procedure
// whose zero means success (an NTSTATUS, an LSTATUS, WAIT_OBJECT_0), a zero
// would read as success.
#pragma once

#include <windows.h>

#include <cstddef>
#include <type_traits>

#include "base/error.h"

namespace korva {

// LoadLibraryExW restricted to the system directory.
HMODULE loadSystemLibrary(const wchar_t* name);

// The address of a procedure in a system library, or the system's error for
// the library or the procedure that cannot be found (ERROR_MOD_NOT_FOUND,
// ERROR_PROC_NOT_FOUND, ...).
Expected<FARPROC> resolveSystemProc(const wchar_t* library, const char* name);

template <size_t N>
struct ProcName {
    constexpr ProcName(const char (&text)[N]) {
        for (size_t i = 0; i < N; ++i) s[i] = text[i];
    }
    char s[N];
};

template <size_t N>
struct LibName {
    constexpr LibName(const wchar_t (&text)[N]) {
        for (size_t i = 0; i < N; ++i) s[i] = text[i];
    }
    wchar_t s[N];
};

template <LibName Lib, ProcName Name, class Sig>
struct SystemProc;

template <LibName Lib, ProcName Name, class R, class... A>
struct SystemProc<Lib, Name, R(A...)> {
    using Pointer = R (*)(A...);
    // The lookup, made once and kept, failure included, for the life of the
    // process.
    static const Expected<Pointer>& address() {
        static const Expected<Pointer> found = []() -> Expected<Pointer> {
            Expected<FARPROC> proc = resolveSystemProc(Lib.s, Name.s);
            if (!proc) {
                return fail(proc.error());
            }
            return reinterpret_cast<Pointer>(reinterpret_cast<void*>(*proc));
        }();
        return found;
    }
    Expected<R> operator()(A... args) const {
        const Expected<Pointer>& p = address();
        if (!p) {
            return fail(p.error());
        }
        if constexpr (std::is_void_v<R>) {
            (*p)(args...);
            return {};
        } else {
            return (*p)(args...);
        }
    }
};

}  // namespace korva

#define WINAPI_PROC(lib, fn) (::korva::SystemProc<L"" lib, #fn, decltype(::fn)>{})
