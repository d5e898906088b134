// Error values: a message text and an optional cause, composed by small
// format helpers ("%s" text, "%v" an error's text, "%w" an error's text that
// is also kept as the cause). Nothing in this program throws across modules.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

// What kind of failure an error is, where a caller must tell kinds apart (the
// exit code of a run): set where the failure arises, and found again along
// the causes (kindOf). Most errors are of no kind in particular.
enum class ErrorKind : uint8_t {
    unspecified,
    // A program that must be closed first is running.
    programRunning,
    // A file to be replaced stays in use by another program.
    fileInUse,
    // Not enough free space, or the disk filled up.
    diskFull,
    // The system lacks what the program needs of it.
    systemTooOld,
};

class Error {
public:
    explicit Error(std::string message, uint32_t code = 0,
                   std::shared_ptr<const Error> cause = nullptr)
        : message_(std::move(message)), code_(code), cause_(std::move(cause)) {}

    // The whole text the user would read.
    const std::string& message() const { return message_; }
    // The platform's error code when this error came straight from a Windows
    // call (0 otherwise).
    uint32_t code() const { return code_; }
    // The error kept by "%w", if any.
    const Error* cause() const { return cause_.get(); }
    // The kind given where the error arose (unspecified unless given).
    ErrorKind kind() const { return kind_; }
    Error withKind(ErrorKind kind) && {
        kind_ = kind;
        return std::move(*this);
    }

private:
    std::string message_;
    uint32_t code_ = 0;
    ErrorKind kind_ = ErrorKind::unspecified;
    std::shared_ptr<const Error> cause_;
};

// Success, or the error that ended an operation. [[nodiscard]]: a call whose
// Status is dropped does not compile; a failure ignored on purpose says so at
// the call site (see ignoreFailure).
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(std::nullopt_t) {}
    Status(Error error) : error_(std::move(error)) {}

    // True when the operation failed.
    explicit operator bool() const { return error_.has_value(); }
    const Error& operator*() const& { return *error_; }
    Error&& operator*() && { return std::move(*error_); }
    const Error* operator->() const { return &*error_; }
    friend bool operator==(const Status& status, std::nullopt_t) { return !status; }

private:
    std::optional<Error> error_;
};

// A result, or the error that prevented it; [[nodiscard]] like Status.
template <class T>
class [[nodiscard]] Expected : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
};

// Drops an outcome on purpose. Each call site says why beside it.
inline void ignoreFailure(const Status&) {}
template <class T>
void ignoreFailure(const Expected<T>&) {}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// One argument of errorf: a text for "%s", an error for "%v" and "%w".
struct FormatArg {
    FormatArg(std::string_view t) : text(t) {}
    FormatArg(const char* t) : text(t) {}
    FormatArg(const std::string& t) : text(t) {}
    FormatArg(const Error& e) : text(e.message()), error(&e) {}
    std::string_view text;
    const Error* error = nullptr;
};

Error errorfList(std::string_view format, std::initializer_list<FormatArg> args);

// errorf("installatie mislukt: %v; %w", e, r): the result keeps r as cause.
template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
    return errorfList(format, {FormatArg(args)...});
}

// True when the error, or any cause along its chain, is the platform's
// "file not found" or "path not found".
bool isNotExist(const Error& e);

// The first kind given along the error's chain; where none is given, a
// platform error of a full disk (ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL)
// anywhere along it makes it diskFull.
ErrorKind kindOf(const Error& e);

// The system's message text for a Windows error code: asked for in US
// English, else in the default language, trailing line breaks removed;
// "winapi error #<code>" when the system has none.
std::string systemMessage(uint32_t code);

// An error whose text is systemMessage(code).
Error winError(uint32_t code);
// winError for the calling thread's last-error code.
Error lastError();

// A failed file-system operation: "<op> <path>: <system text>".
Error fileError(std::string_view op, std::string_view path, uint32_t code);

// A failed rename: "rename <from> <to>: <system text>".
Error renameError(std::string_view from, std::string_view to, uint32_t code);

}  // namespace korva
