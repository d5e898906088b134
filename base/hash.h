// Content digests: SHA-256 in capital hexadecimal, through Windows' bcrypt.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korva {

// 64 capital hexadecimal characters. Should bcrypt.dll fail (it does not on
// any supported system), the result is a text that is no digest and names
// the failed call, so it never matches payloadDigest.
std::string hashBytes(std::span<const uint8_t> data);

// SHA-256 of content handed over piece by piece: finish() gives what
// hashBytes gives for all the pieces joined. Should a bcrypt call fail,
// failure() holds its text from then on, and finish() returns it.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(std::span<const uint8_t> data);
    // The text of the first failed call, else empty.
    const std::string& failure() const { return failure_; }
    // The digest in capital hexadecimal, or the failure text. Once only.
    std::string finish();

private:
    void* hash_ = nullptr;  // the bcrypt hash object
    std::string failure_;
};

// The content digest of a file, equal to hashBytes of its whole content, read
// through a bounded buffer: no content is held whole. Fails as reading the
// file whole would ("open <path>: ...", "read <path>: ..."), and with the
// failed call's text should bcrypt.dll fail.
Expected<std::string> hashFile(std::string_view path);

}  // namespace korva
