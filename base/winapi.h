// Windows procedures outside kernel32 are looked up by name at their first
// call, in a library loaded from the Windows system directory only:
//
//     WINAPI_PROC("user32.dll", SetWindowTextW)(window, text.c_str());
//
// A procedure that cannot be found returns a zero result with the thread's
// last error set to ERROR_PROC_NOT_FOUND.
#pragma once

#include <windows.h>

#include <cstddef>
#include <type_traits>

namespace korva {

// LoadLibraryExW restricted to the system directory.
HMODULE loadSystemLibrary(const wchar_t* name);
FARPROC resolveSystemProc(const wchar_t* library, const char* name);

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
    static Pointer address() {
        static const Pointer p = reinterpret_cast<Pointer>(
            reinterpret_cast<void*>(resolveSystemProc(Lib.s, Name.s)));
        return p;
    }
    R operator()(A... args) const {
        Pointer p = address();
        if (p == nullptr) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            if constexpr (!std::is_void_v<R>) {
                return R{};
            } else {
                return;
            }
        }
        return p(args...);
    }
};

}  // namespace korva

#define WINAPI_PROC(lib, fn) (::korva::SystemProc<L"" lib, #fn, decltype(::fn)>{})
