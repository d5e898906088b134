// The account the process runs as, and the security of what the installer
// makes for itself alone.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"
#include "base/handle.h"

namespace korva {

// The SID of the user the process runs as (its token's user), in its text
// form ("S-1-5-21-...").
Expected<std::wstring> currentUserSid();

// Whether `sid` is the SID of the user the process runs as. False when
// either cannot be read.
bool isCurrentUser(PSID sid);

// A self-relative security descriptor, freed with the object.
class SecurityDescriptor {
public:
    explicit SecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}

    // For a call that makes an object with this security; valid while the
    // object lives.
    SECURITY_ATTRIBUTES* attributes() {
        attributes_.lpSecurityDescriptor = descriptor_.get();
        return &attributes_;
    }

private:
    UniqueLocal descriptor_;
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// The security of a folder private to the user the process runs as: the user
// owns it, and its access list, which inherits nothing from the folder it
// stands in, grants full control to the user and to SYSTEM alone, and passes
// that on to everything made inside it.
inline constexpr std::wstring_view privateFolderSddl = L"O:%sD:P(A;OICI;FA;;;%s)(A;OICI;FA;;;SY)";
Expected<SecurityDescriptor> privateFolderSecurity();

}  // namespace korva
