#include "base/security.h"

#include <sddl.h>

#include <utility>
#include <vector>

#include "base/handle.h"
#include "base/winapi.h"

namespace korva {

namespace {

// The failure of a looked-up procedure that returned FALSE: the system's
// error, read before anything else can change it.
template <class R>
Status failedCall(const Expected<R>& result) {
    if (!result) {
        return result.error();
    }
    if (!*result) {
        return lastError();
    }
    return {};
}

}  // namespace

Expected<std::wstring> currentUserSid() {
    HANDLE raw = nullptr;
    if (Status err =
            failedCall(WINAPI_PROC("advapi32.dll", OpenProcessToken)(GetCurrentProcess(), TOKEN_QUERY, &raw))) {
        return fail(*err);
    }
    UniqueHandle token(raw);
    DWORD size = 0;
    ignoreFailure(WINAPI_PROC("advapi32.dll", GetTokenInformation)(token.get(), TokenUser, nullptr, 0, &size));
    if (size == 0) {
        return fail(lastError());
    }
    std::vector<unsigned char> buffer(size);
    if (Status err = failedCall(
            WINAPI_PROC("advapi32.dll", GetTokenInformation)(token.get(), TokenUser, buffer.data(), size, &size))) {
        return fail(*err);
    }
    LPWSTR text = nullptr;
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (Status err = failedCall(WINAPI_PROC("advapi32.dll", ConvertSidToStringSidW)(sid, &text))) {
        return fail(*err);
    }
    std::wstring result(text);
    LocalFree(text);
    return result;
}

bool isCurrentUser(PSID sid) {
    Expected<std::wstring> user = currentUserSid();
    LPWSTR text = nullptr;
    if (!user || sid == nullptr || !WINAPI_PROC("advapi32.dll", ConvertSidToStringSidW)(sid, &text).value_or(FALSE)) {
        return false;
    }
    bool same = *user == text;
    LocalFree(text);
    return same;
}

SecurityDescriptor::SecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {
    attributes_.lpSecurityDescriptor = descriptor_;
}

SecurityDescriptor::SecurityDescriptor(SecurityDescriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, nullptr)) {
    attributes_.lpSecurityDescriptor = descriptor_;
    other.attributes_.lpSecurityDescriptor = nullptr;
}

SecurityDescriptor& SecurityDescriptor::operator=(SecurityDescriptor&& other) noexcept {
    if (this != &other) {
        LocalFree(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, nullptr);
        attributes_.lpSecurityDescriptor = descriptor_;
        other.attributes_.lpSecurityDescriptor = nullptr;
    }
    return *this;
}

SecurityDescriptor::~SecurityDescriptor() { LocalFree(descriptor_); }

Expected<SecurityDescriptor> privateFolderSecurity() {
    Expected<std::wstring> user = currentUserSid();
    if (!user) {
        return fail(user.error());
    }
    std::wstring sddl(privateFolderSddl);
    for (size_t at; (at = sddl.find(L"%s")) != std::wstring::npos;) {
        sddl.replace(at, 2, *user);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (Status err = failedCall(WINAPI_PROC("advapi32.dll", ConvertStringSecurityDescriptorToSecurityDescriptorW)(
            sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))) {
        return fail(*err);
    }
    return SecurityDescriptor(descriptor);
}

}  // namespace korva
