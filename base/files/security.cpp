#include "base/files/security.h"

#include <sddl.h>

#include <vector>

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

// The TOKEN_USER of the process's token: the user it runs as.
Expected<std::vector<unsigned char>> tokenUser() {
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
    return buffer;
}

PSID userOf(std::vector<unsigned char>& tokenUser) {
    return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
}

}  // namespace

Expected<std::wstring> currentUserSid() {
    Expected<std::vector<unsigned char>> user = tokenUser();
    if (!user) {
        return fail(user.error());
    }
    LPWSTR text = nullptr;
    if (Status err = failedCall(WINAPI_PROC("advapi32.dll", ConvertSidToStringSidW)(userOf(*user), &text))) {
        return fail(*err);
    }
    UniqueLocal owned(text);
    return std::wstring(text);
}

bool isCurrentUser(PSID sid) {
    Expected<std::vector<unsigned char>> user = tokenUser();
    return user && sid != nullptr && WINAPI_PROC("advapi32.dll", EqualSid)(userOf(*user), sid).value_or(FALSE);
}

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
