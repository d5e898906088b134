#include "tools/program_files.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace korva {

namespace {

uint32_t read16(std::span<const uint8_t> b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t read32(std::span<const uint8_t> b, size_t at) { return read16(b, at) | (read16(b, at + 2) << 16); }

// The lines of a text, without their line ends.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        start = end + 1;
    }
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The value after "Key :" or "Key:" on a line whose trimmed text starts with key.
std::optional<std::string_view> valueOf(std::string_view line, std::string_view key) {
    line = trimmed(line);
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    line = trimmed(line);
    if (!line.starts_with(':')) return std::nullopt;
    return trimmed(line.substr(1));
}

}  // namespace

ProgramKind programKind(std::span<const uint8_t> head) {
    constexpr size_t kDosHeader = 0x40, kFileHeader = 20;
    if (head.size() < kDosHeader || head[0] != 'M' || head[1] != 'Z') return ProgramKind::none;
    const uint64_t pe = read32(head, 0x3c);
    if (pe + 4 + kFileHeader > head.size() || head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 ||
        head[pe + 3] != 0) {
        return ProgramKind::none;
    }
    // The certificate table is the fifth data directory of the optional
    // header, whose place depends on its kind (PE32 or PE32+).
    const uint64_t optional = pe + 4 + kFileHeader;
    const uint32_t optionalSize = read16(head, pe + 4 + 16);
    if (optional + 2 > head.size() || optionalSize < 2) return ProgramKind::unsigned_;
    const uint32_t magic = read16(head, optional);
    const uint64_t directories = optional + (magic == 0x20b ? 112 : magic == 0x10b ? 96 : 0);
    const uint64_t countAt = directories - 4;
    if (directories == optional || directories + 5 * 8 > optional + optionalSize ||
        directories + 5 * 8 > head.size() || read32(head, countAt) < 5) {
        return ProgramKind::unsigned_;
    }
    const uint64_t certificates = directories + 4 * 8;
    return read32(head, certificates) != 0 && read32(head, certificates + 4) != 0 ? ProgramKind::signed_
                                                                                 : ProgramKind::unsigned_;
}

bool sameButChecksum(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    // The checksum is the optional header's 64th to 67th byte.
    size_t checksum = a.size();
    if (programKind(a.first(std::min(a.size(), kProgramHeadSize))) != ProgramKind::none) {
        checksum = read32(a, 0x3c) + 24 + 64;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && (i < checksum || i >= checksum + 4)) return false;
    }
    return true;
}

bool hasProgramName(std::string_view path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
    std::string extension(path.substr(dot + 1));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::array<std::string_view, 6> programs = {"exe", "dll", "sys", "ocx", "scr", "cpl"};
    return std::find(programs.begin(), programs.end(), extension) != programs.end();
}

SignatureCheck readSignatureCheck(std::string_view verifyLog) {
    SignatureCheck check;
    // Where the lines stand: the signer's certificate comes first, under
    // "Signer's certificate:"; the chains that were verified come later and
    // repeat it, and the time stamp's signer has a section of its own.
    enum { before, signer, after } section = before;
    forEachLine(verifyLog, [&](std::string_view line) {
        const std::string_view text = trimmed(line);
        if (text == "Signer's certificate:") {
            section = signer;
        } else if (section == signer && check.signerSerial.empty() && !check.signerSubject.empty()) {
            if (auto serial = valueOf(text, "Serial")) {
                check.signerSerial = *serial;
                for (char& c : check.signerSerial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                section = after;
            }
        } else if (section == signer && check.signerSubject.empty()) {
            if (auto subject = valueOf(text, "Subject")) check.signerSubject = *subject;
        }
        if (text == "Signature verification: ok") check.verified = true;
        if (text == "Timestamp Server Signature verification: ok") check.stampVerified = true;
        if (auto time = valueOf(text, "Timestamp time"); time && check.stampTime.empty()) {
            check.stamped = true;
            check.stampTime = *time;
        }
        if (text.starts_with("Timestamp Server Signature verification")) check.stamped = true;
        // OpenSSL's words for a chain that ends at a root nobody trusts.
        if (text.find("unable to get local issuer certificate") != std::string_view::npos ||
            text.find("self-signed certificate") != std::string_view::npos ||
            text.find("self signed certificate") != std::string_view::npos ||
            text.find("unable to get issuer certificate") != std::string_view::npos) {
            check.untrustedRoot = true;
        }
    });
    if (!check.verified) check.stampVerified = false;
    return check;
}

}  // namespace korva
