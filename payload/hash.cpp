#include "payload/hash.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "base/handle.h"
#include "base/winapi.h"

namespace korva {

namespace {

constexpr size_t kDigestLen = 32;
// BCryptHashData counts in ULONG.
constexpr size_t kMaxChunk = size_t{1} << 30;

struct AlgorithmTraits {
    using type = BCRYPT_ALG_HANDLE;
    static type invalid() { return nullptr; }
    static bool valid(type h) { return h != nullptr; }
    static bool close(type h) {
        return BCRYPT_SUCCESS(WINAPI_PROC("bcrypt.dll", BCryptCloseAlgorithmProvider)(h, 0));
    }
};

struct HashTraits {
    using type = BCRYPT_HASH_HANDLE;
    static type invalid() { return nullptr; }
    static bool valid(type h) { return h != nullptr; }
    static bool close(type h) { return BCRYPT_SUCCESS(WINAPI_PROC("bcrypt.dll", BCryptDestroyHash)(h)); }
};

// Text for a failed bcrypt call. It is no digest (not 64 hexadecimal
// characters), so it never equals payloadDigest; see hash.h.
std::string failureText(const char* call, NTSTATUS status) {
    return std::string("SHA-256 unavailable: ") + call + " failed, status " +
           std::to_string(static_cast<uint32_t>(status));
}

}  // namespace

std::string hashBytes(std::span<const uint8_t> data) {
    UniqueResource<AlgorithmTraits> algorithm;
    BCRYPT_ALG_HANDLE rawAlgorithm = nullptr;
    NTSTATUS status = WINAPI_PROC("bcrypt.dll", BCryptOpenAlgorithmProvider)(
        &rawAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) {
        return failureText("BCryptOpenAlgorithmProvider", status);
    }
    algorithm.reset(rawAlgorithm);

    UniqueResource<HashTraits> hash;
    BCRYPT_HASH_HANDLE rawHash = nullptr;
    status = WINAPI_PROC("bcrypt.dll", BCryptCreateHash)(algorithm.get(), &rawHash, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) {
        return failureText("BCryptCreateHash", status);
    }
    hash.reset(rawHash);

    while (!data.empty()) {
        const size_t chunk = std::min(data.size(), kMaxChunk);
        status = WINAPI_PROC("bcrypt.dll", BCryptHashData)(hash.get(), const_cast<PUCHAR>(data.data()),
                                                           static_cast<ULONG>(chunk), 0);
        if (!BCRYPT_SUCCESS(status)) {
            return failureText("BCryptHashData", status);
        }
        data = data.subspan(chunk);
    }

    UCHAR digest[kDigestLen];
    status = WINAPI_PROC("bcrypt.dll", BCryptFinishHash)(hash.get(), digest, kDigestLen, 0);
    if (!BCRYPT_SUCCESS(status)) {
        return failureText("BCryptFinishHash", status);
    }

    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * kDigestLen);
    for (UCHAR b : digest) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0f];
    }
    return text;
}

}  // namespace korva
