// The program files of a release, for the signing of a release
// (scripts/release.sh):
//
//     release_programs scan DIR
//     release_programs unpack release.zip DIR
//     release_programs signature VERIFY.log
//     release_programs same FILE OTHER
//
// scan finds every Windows program file below DIR by its content, whatever
// its name or folder, and prints one line for each, its kind and its path
// below DIR with "/" between the elements, in the byte order of the paths:
// "program" (to be signed), "signed" (it carries a signature already), or
// "named" for a file whose name is a program's (".exe", ".dll", ...) but
// whose content is none, which is not signed. DIR holds plain files only (the
// release check has seen to that).
//
// unpack writes the release files of a checked release archive (the entries
// below "payload/") into DIR, which must not exist yet, at the paths the
// installer would place them.
//
// signature reads what `osslsigncode verify` printed about a file and prints
// one "name value" line each: verified, stamped and stamp-verified (yes or
// no), stamp-time, serial and subject of the signer, untrusted-root (yes when
// the chain ends at an authority that is not trusted).
//
// same ends with exit code 0 when the two files are the same but for the
// checksum of a program file's header, which a signing tool writes anew, and
// 1 otherwise.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "payload/release_rules.h"
#include "payload/zip_reader.h"
#include "tools/program_files.h"

namespace {

namespace fs = std::filesystem;

int usage() {
    std::fprintf(stderr, "usage: release_programs scan DIR\n"
                         "       release_programs unpack release.zip DIR\n"
                         "       release_programs signature VERIFY.log\n"
                         "       release_programs same FILE OTHER\n");
    return 2;
}

bool readWhole(const fs::path& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

int scan(const fs::path& root) {
    struct Found {
        std::string rel;
        const char* kind;
    };
    std::vector<Found> found;
    std::error_code error;
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
    std::vector<uint8_t> head(korva::kProgramHeadSize);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::directory_entry& entry = *walk;
        if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
        const std::string rel = entry.path().lexically_relative(root).generic_string();
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "release_programs: \"%s\" cannot be read\n", rel.c_str());
            return 1;
        }
        in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (in.bad()) {
            std::fprintf(stderr, "release_programs: \"%s\" cannot be read\n", rel.c_str());
            return 1;
        }
        switch (korva::programKind({head.data(), got})) {
            case korva::ProgramKind::unsigned_: found.push_back({rel, "program"}); break;
            case korva::ProgramKind::signed_: found.push_back({rel, "signed"}); break;
            case korva::ProgramKind::none:
                if (korva::hasProgramName(rel)) found.push_back({rel, "named"});
                break;
        }
    }
    if (error) {
        std::fprintf(stderr, "release_programs: %s cannot be read (%s)\n", root.string().c_str(),
                     error.message().c_str());
        return 1;
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.rel < b.rel; });
    for (const Found& f : found) std::printf("%s\t%s\n", f.kind, f.rel.c_str());
    return 0;
}

int unpack(const fs::path& archivePath, const fs::path& dir) {
    std::vector<uint8_t> bytes;
    if (!readWhole(archivePath, bytes)) {
        std::fprintf(stderr, "release_programs: %s cannot be read\n", archivePath.string().c_str());
        return 1;
    }
    korva::zip::Archive archive;
    if (korva::zip::Fault fault = archive.open(bytes); fault != korva::zip::Fault::none) {
        std::fprintf(stderr, "release_programs: %s: %s\n", archivePath.string().c_str(),
                     std::string(korva::zip::faultText(fault)).c_str());
        return 1;
    }
    std::error_code error;
    if (fs::exists(dir, error) || !fs::create_directories(dir, error)) {
        std::fprintf(stderr, "release_programs: %s exists already or cannot be made\n", dir.string().c_str());
        return 1;
    }
    constexpr size_t kBufferSize = 256 * 1024;
    auto buffer = std::make_unique<uint8_t[]>(kBufferSize);
    for (const korva::zip::Entry& entry : archive.entries()) {
        const korva::ReleaseEntryPath path = korva::releaseEntryPath(entry.name);
        if (path.action == korva::ReleaseEntryPath::skip) continue;
        std::string rel = path.rel;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (path.action == korva::ReleaseEntryPath::refuse || rel.empty()) {
            std::fprintf(stderr, "release_programs: %s: entry \"%.*s\" is refused\n", archivePath.string().c_str(),
                         static_cast<int>(entry.name.size()), entry.name.data());
            return 1;
        }
        const fs::path target = dir / fs::path(rel);
        fs::create_directories(target.parent_path(), error);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        korva::zip::EntryReader reader;
        korva::zip::Fault fault = reader.open(archive, entry);
        for (size_t got = 1; out && fault == korva::zip::Fault::none && got > 0;) {
            fault = reader.read({buffer.get(), kBufferSize}, got);
            out.write(reinterpret_cast<const char*>(buffer.get()), static_cast<std::streamsize>(got));
        }
        if (fault != korva::zip::Fault::none || !out.flush()) {
            std::fprintf(stderr, "release_programs: \"%s\" cannot be unpacked into %s\n", rel.c_str(),
                         dir.string().c_str());
            return 1;
        }
    }
    return 0;
}

int signature(const fs::path& log) {
    std::vector<uint8_t> bytes;
    if (!readWhole(log, bytes)) {
        std::fprintf(stderr, "release_programs: %s cannot be read\n", log.string().c_str());
        return 1;
    }
    const korva::SignatureCheck check =
        korva::readSignatureCheck({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    std::printf("verified %s\nstamped %s\nstamp-verified %s\nstamp-time %s\nserial %s\nsubject %s\nuntrusted-root %s\n",
                yes(check.verified), yes(check.stamped), yes(check.stampVerified), check.stampTime.c_str(),
                check.signerSerial.c_str(), check.signerSubject.c_str(), yes(check.untrustedRoot));
    return 0;
}

int same(const fs::path& a, const fs::path& b) {
    std::vector<uint8_t> first, second;
    if (!readWhole(a, first) || !readWhole(b, second)) {
        std::fprintf(stderr, "release_programs: %s or %s cannot be read\n", a.string().c_str(), b.string().c_str());
        return 2;
    }
    return korva::sameButChecksum(first, second) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "scan" && argc == 3) return scan(argv[2]);
    if (command == "unpack" && argc == 4) return unpack(argv[2], argv[3]);
    if (command == "signature" && argc == 3) return signature(argv[2]);
    if (command == "same" && argc == 4) return same(argv[2], argv[3]);
    return usage();
}
