// Move-only owners of Windows handles, closing in their destructors, so that
// every handle opened is closed on every way out.
#pragma once

#include <windows.h>

#include <utility>

namespace korva {

template <class Traits>
class UniqueResource {
public:
    using type = typename Traits::type;

    UniqueResource() = default;
    explicit UniqueResource(type value) : value_(value) {}
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueResource() { reset(); }

    type get() const { return value_; }
    explicit operator bool() const { return Traits::valid(value_); }
    type release() { return std::exchange(value_, Traits::invalid()); }
    void reset(type value = Traits::invalid()) {
        type old = std::exchange(value_, value);
        if (Traits::valid(old)) {
            Traits::close(old);
        }
    }
    // Closes now and reports whether closing succeeded.
    bool close() {
        type old = std::exchange(value_, Traits::invalid());
        return !Traits::valid(old) || Traits::close(old);
    }

private:
    type value_ = Traits::invalid();
};

struct KernelHandleTraits {
    using type = HANDLE;
    static type invalid() { return nullptr; }
    static bool valid(type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static bool close(type h) { return CloseHandle(h) != 0; }
};

struct ModuleTraits {
    using type = HMODULE;
    static type invalid() { return nullptr; }
    static bool valid(type h) { return h != nullptr; }
    static bool close(type h) { return FreeLibrary(h) != 0; }
};

struct FindTraits {
    using type = HANDLE;
    static type invalid() { return INVALID_HANDLE_VALUE; }
    static bool valid(type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static bool close(type h) { return FindClose(h) != 0; }
};

// Memory the system allocated for the caller to free with LocalFree (a
// security descriptor, a SID's text, an argument vector).
struct LocalTraits {
    using type = HLOCAL;
    static type invalid() { return nullptr; }
    static bool valid(type h) { return h != nullptr; }
    static bool close(type h) { return LocalFree(h) == nullptr; }
};

// Files, processes, threads, pipes, events.
using UniqueHandle = UniqueResource<KernelHandleTraits>;
using UniqueModule = UniqueResource<ModuleTraits>;
using UniqueFind = UniqueResource<FindTraits>;
using UniqueLocal = UniqueResource<LocalTraits>;

}  // namespace korva
