// UTF-8 inside the program, UTF-16 only at the Windows boundary.
#pragma once

#include <string>
#include <string_view>

namespace korva {

std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view utf16);

}  // namespace korva
