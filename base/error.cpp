#include "base/error.h"

#include <windows.h>

#include "base/text.h"

namespace korva {

Error errorfList(std::string_view format, std::initializer_list<FormatArg> args) {
    std::string out;
    std::shared_ptr<const Error> cause;
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char verb = format[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FormatArg& arg = *next++;
        out += arg.text;
        if (verb == 'w' && arg.error != nullptr && !cause) {
            cause = std::make_shared<const Error>(*arg.error);
        }
    }
    return Error(std::move(out), 0, std::move(cause));
}

bool isNotExist(const Error& e) {
    for (const Error* p = &e; p != nullptr; p = p->cause()) {
        if (p->code() == ERROR_FILE_NOT_FOUND || p->code() == ERROR_PATH_NOT_FOUND) {
            return true;
        }
    }
    return false;
}

ErrorKind kindOf(const Error& e) {
    bool diskFull = false;
    for (const Error* p = &e; p != nullptr; p = p->cause()) {
        if (p->kind() != ErrorKind::unspecified) {
            return p->kind();
        }
        diskFull = diskFull || p->code() == ERROR_DISK_FULL || p->code() == ERROR_HANDLE_DISK_FULL;
    }
    return diskFull ? ErrorKind::diskFull : ErrorKind::unspecified;
}

namespace {

std::wstring formatMessage(uint32_t code, DWORD language) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0,
                             nullptr);
    std::wstring text;
    if (n != 0 && buffer != nullptr) {
        text.assign(buffer, n);
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    return text;
}

}  // namespace

std::string systemMessage(uint32_t code) {
    std::wstring text = formatMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (text.empty()) {
        text = formatMessage(code, 0);
    }
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) {
        text.pop_back();
    }
    if (text.empty()) {
        return "winapi error #" + std::to_string(code);
    }
    return toUtf8(text);
}

Error winError(uint32_t code) { return Error(systemMessage(code), code); }

Error lastError() { return winError(GetLastError()); }

Error fileError(std::string_view op, std::string_view path, uint32_t code) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += systemMessage(code);
    return Error(std::move(text), code);
}

Error renameError(std::string_view from, std::string_view to, uint32_t code) {
    std::string text = "rename ";
    text += from;
    text += ' ';
    text += to;
    text += ": ";
    text += systemMessage(code);
    return Error(std::move(text), code);
}

}  // namespace korva
