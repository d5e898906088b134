// The Windows program files of a release, found by their content, and what
// osslsigncode's check of one says about its signature. Plain C++, for the
// release tools (release_programs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korva {

// How many bytes of a file's start programKind needs at most: the MS-DOS
// header's pointer to the PE header must lie within them.
inline constexpr size_t kProgramHeadSize = 64 * 1024;

// What a file is by its first bytes (at most kProgramHeadSize of them): a
// Windows program file (an executable or a library: the MS-DOS header "MZ"
// whose e_lfanew points at the PE signature "PE\0\0" and a whole file
// header), one of those carrying an Authenticode signature (a certificate
// table in its data directories), or no program file at all.
enum class ProgramKind { none, unsigned_, signed_ };
ProgramKind programKind(std::span<const uint8_t> head);

// Whether two program files are the same but for their header's checksum
// (which a signing tool writes anew): a signed file, its signature removed
// again, against the file that was signed.
bool sameButChecksum(std::span<const uint8_t> a, std::span<const uint8_t> b);

// A name that Windows takes for a program file by its extension (".exe",
// ".dll", ".sys", ".ocx", ".scr", ".cpl"), in any letter case.
bool hasProgramName(std::string_view path);

// What `osslsigncode verify` printed about a file's signature.
struct SignatureCheck {
    bool verified = false;         // "Signature verification: ok"
    bool stamped = false;          // a time stamp is there ...
    bool stampVerified = false;    // ... and it verifies
    std::string stampTime;         // as osslsigncode gives it ("Jan  4 19:56:26 2027 GMT")
    std::string signerSerial;      // the signer's certificate's serial number, in capitals
    std::string signerSubject;     // and its subject, as osslsigncode gives it ("/CN=...")
    // Whether the chain did not verify because its root is not among those
    // trusted (a private authority whose certificate was not given).
    bool untrustedRoot = false;
};
SignatureCheck readSignatureCheck(std::string_view verifyLog);

}  // namespace korva
