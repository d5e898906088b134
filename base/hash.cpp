#include "base/hash.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <atomic>

#include "base/files/file.h"
#include "base/handle.h"
#include "base/winapi.h"

namespace korva {

namespace {

constexpr size_t kDigestLen = 32;
// BCryptHashData counts in ULONG.
constexpr size_t kMaxChunk = size_t{1} << 30;

struct HashTraits {
    using type = BCRYPT_HASH_HANDLE;
    static type invalid() { return nullptr; }
    static bool valid(type h) { return h != nullptr; }
    static bool close(type h) {
        Expected<NTSTATUS> status = WINAPI_PROC("bcrypt.dll", BCryptDestroyHash)(h);
        return status && BCRYPT_SUCCESS(*status);
    }
};

// Text for a failed bcrypt call, or for one that cannot be made because the
// system lacks the procedure (the system's text for that). It is no digest
// (not 64 hexadecimal characters), so it never equals payloadDigest; see
// hash.h. Empty when the call succeeded.
std::string failureText(const char* call, const Expected<NTSTATUS>& status) {
    if (!status) {
        return std::string("SHA-256 unavailable: ") + call + ": " + status.error().message();
    }
    if (!BCRYPT_SUCCESS(*status)) {
        return std::string("SHA-256 unavailable: ") + call + " failed, status " +
               std::to_string(static_cast<uint32_t>(*status));
    }
    return {};
}

// The pseudo-handle of SHA-256 (Windows 10 and later), which needs no
// provider to be opened; the SDK's headers name it, the ones here do not.
const BCRYPT_ALG_HANDLE kSha256PseudoHandle = reinterpret_cast<BCRYPT_ALG_HANDLE>(0x41);

// The SHA-256 algorithm for every digest of the run, found at the first
// digest and shared by all after it, on any thread (bcrypt lets one algorithm
// handle serve several threads at once as long as its properties do not
// change, and nothing here changes them). Where the system takes the
// pseudo-handle, nothing is opened; elsewhere one provider is opened and kept
// for the rest of the process. It is never closed: a digest may still be
// running on the worker while the process ends, and the system releases it
// with the process. A failure is not kept: the next digest tries again, as
// every digest did when each opened its own provider. On failure the result
// is null and `failure` holds the text.
BCRYPT_ALG_HANDLE sha256Algorithm(std::string& failure) {
    static std::atomic<BCRYPT_ALG_HANDLE> shared{nullptr};
    if (BCRYPT_ALG_HANDLE known = shared.load(std::memory_order_acquire)) {
        return known;
    }
    BCRYPT_ALG_HANDLE found = nullptr;
    BCRYPT_HASH_HANDLE probe = nullptr;
    Expected<NTSTATUS> probed =
        WINAPI_PROC("bcrypt.dll", BCryptCreateHash)(kSha256PseudoHandle, &probe, nullptr, 0, nullptr, 0, 0);
    if (!probed) {
        failure = failureText("BCryptCreateHash", probed);
        return nullptr;
    }
    if (BCRYPT_SUCCESS(*probed)) {
        UniqueResource<HashTraits> discard(probe);
        found = kSha256PseudoHandle;
    } else {
        std::string opened = failureText(
            "BCryptOpenAlgorithmProvider",
            WINAPI_PROC("bcrypt.dll", BCryptOpenAlgorithmProvider)(&found, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
        if (!opened.empty()) {
            failure = std::move(opened);
            return nullptr;
        }
    }
    BCRYPT_ALG_HANDLE first = nullptr;
    if (!shared.compare_exchange_strong(first, found, std::memory_order_acq_rel)) {
        // Another thread was first: its handle serves, this one goes.
        if (found != kSha256PseudoHandle) {
            // Its closing changes nothing for the digest that serves.
            ignoreFailure(WINAPI_PROC("bcrypt.dll", BCryptCloseAlgorithmProvider)(found, 0));
        }
        return first;
    }
    return found;
}

// A file is read in pieces of this size, on the stack: memory that every call
// reuses.
constexpr size_t kFileChunk = 64 * 1024;

}  // namespace

Sha256::Sha256() {
    BCRYPT_ALG_HANDLE algorithm = sha256Algorithm(failure_);
    if (algorithm == nullptr) {
        return;
    }
    BCRYPT_HASH_HANDLE rawHash = nullptr;
    failure_ = failureText("BCryptCreateHash",
                           WINAPI_PROC("bcrypt.dll", BCryptCreateHash)(algorithm, &rawHash, nullptr, 0, nullptr, 0, 0));
    if (!failure_.empty()) {
        return;
    }
    hash_ = rawHash;
}

Sha256::~Sha256() {
    // Its release through the owner type of bcrypt hash handles.
    UniqueResource<HashTraits> release(static_cast<BCRYPT_HASH_HANDLE>(hash_));
}

void Sha256::add(std::span<const uint8_t> data) {
    while (failure_.empty() && !data.empty()) {
        const size_t chunk = std::min(data.size(), kMaxChunk);
        failure_ = failureText("BCryptHashData",
                               WINAPI_PROC("bcrypt.dll", BCryptHashData)(static_cast<BCRYPT_HASH_HANDLE>(hash_),
                                                                         const_cast<PUCHAR>(data.data()),
                                                                         static_cast<ULONG>(chunk), 0));
        data = data.subspan(chunk);
    }
}

std::string Sha256::finish() {
    if (!failure_.empty()) {
        return failure_;
    }
    UCHAR digest[kDigestLen];
    failure_ = failureText("BCryptFinishHash", WINAPI_PROC("bcrypt.dll", BCryptFinishHash)(
                                                   static_cast<BCRYPT_HASH_HANDLE>(hash_), digest, kDigestLen, 0));
    if (!failure_.empty()) {
        return failure_;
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

std::string hashBytes(std::span<const uint8_t> data) {
    Sha256 sha;
    sha.add(data);
    return sha.finish();
}

Expected<std::string> hashFile(std::string_view path) {
    // Opened as readFile opens a file, so that both fail alike.
    Expected<File> file = File::open(path, readShared);
    if (!file) {
        return fail(file.error());
    }
    Sha256 sha;
    uint8_t buffer[kFileChunk];
    if (Status err = readChunks(*file, buffer, [&](std::span<const uint8_t> piece) -> Status {
            sha.add(piece);
            return {};
        })) {
        return fail(*err);
    }
    std::string digest = sha.finish();
    if (!sha.failure().empty()) {
        return fail(Error(digest));
    }
    return digest;
}

}  // namespace korva
