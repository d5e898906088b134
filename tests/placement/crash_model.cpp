#include "tests/placement/crash_model.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <functional>
#include <string_view>

namespace korva::crash {

std::string folded(const std::string& rel) {
    std::string out = rel;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string describe(const DiskOp& op) {
    using Kind = DiskOp::Kind;
    switch (op.kind) {
        case Kind::open: {
            const char* how = op.disposition == CREATE_ALWAYS       ? "create"
                              : op.disposition == CREATE_NEW        ? "create new"
                              : op.disposition == OPEN_ALWAYS       ? "open or create"
                              : op.disposition == TRUNCATE_EXISTING ? "empty"
                                                                    : "open";
            return std::string(how) + " " + op.path;
        }
        case Kind::write:
            return "write " + op.path + " at " + std::to_string(op.offset) + ", " + std::to_string(op.bytes.size()) +
                   " bytes";
        case Kind::flush: return "flush " + op.path;
        case Kind::close: return "close " + op.path;
        case Kind::move: return std::string(op.writeThrough ? "written-through move " : "move ") + op.path + " -> " + op.other;
        case Kind::remove: return "remove " + op.path;
        case Kind::makeDirectory: return "make folder " + op.path;
        case Kind::removeDirectory: return "remove folder " + op.path;
        case Kind::hardLink: return "hard link " + op.path + " -> " + op.other;
        case Kind::setAttributes: return "set attributes " + op.path + " " + std::to_string(op.attributes);
    }
    return "?";
}

CrashModel::CrashModel(DiskState before, std::vector<DiskOp> ops) : before_(std::move(before)), ops_(std::move(ops)) {
    using Kind = DiskOp::Kind;
    unsigned identities = 0;
    for (const auto& [key, file] : before_.files) beforeFiles_[key] = ++identities;
    // The names as the program saw them, every call made.
    std::map<std::string, unsigned> names = beforeFiles_;
    std::map<unsigned, unsigned> opened;  // open file -> identity
    auto at = [&](const std::string& rel) {
        auto it = names.find(folded(rel));
        return it == names.end() ? 0u : it->second;
    };
    for (const DiskOp& op : ops_) {
        Step step;
        switch (op.kind) {
            case Kind::open: {
                unsigned existing = at(op.path);
                // A file emptied by its opening counts as a new file under
                // the old name: the emptying is ordered with the names, and
                // the data written after it belongs to what follows.
                bool fresh = op.disposition == CREATE_ALWAYS || op.disposition == CREATE_NEW ||
                             op.disposition == TRUNCATE_EXISTING || (op.disposition == OPEN_ALWAYS && existing == 0);
                step.file = fresh ? ++identities : existing;
                step.names = fresh;
                if (fresh) names[folded(op.path)] = step.file;
                opened[op.file] = step.file;
                break;
            }
            case Kind::write:
                step.file = opened[op.file];
                step.writes = true;
                break;
            case Kind::flush:
                // No barrier for the names: made on a thread of its own, a
                // flush may come anywhere between the copy's hand-off and
                // the wait for it, and which names it forced out is not
                // known. (The record has it at the wait, its latest place,
                // the most data it can leave unflushed.)
                step.file = opened[op.file];
                step.flushes = true;
                break;
            case Kind::close: break;
            case Kind::move:
                step.file = at(op.path);
                step.names = true;
                step.barrier = op.writeThrough;
                names.erase(folded(op.path));
                names[folded(op.other)] = step.file;
                break;
            case Kind::remove:
                step.file = at(op.path);
                step.names = true;
                names.erase(folded(op.path));
                break;
            case Kind::hardLink:
                step.file = at(op.other);
                step.names = true;
                names[folded(op.path)] = step.file;
                break;
            case Kind::setAttributes:
                step.file = at(op.path);
                step.names = true;
                break;
            case Kind::makeDirectory:
            case Kind::removeDirectory: step.names = true; break;
        }
        steps_.push_back(step);
    }
}

std::map<unsigned, std::vector<size_t>> CrashModel::unflushed(size_t made) const {
    std::map<unsigned, std::vector<size_t>> out;
    for (size_t i = 0; i < made; ++i) {
        if (steps_[i].flushes) out.erase(steps_[i].file);
        if (steps_[i].writes) out[steps_[i].file].push_back(i);
    }
    return out;
}

size_t CrashModel::unflushedFiles(size_t made) const { return unflushed(made).size(); }

namespace {

void applyWrite(std::string& content, uint64_t offset, std::string_view bytes) {
    if (content.size() < offset + bytes.size()) content.resize(offset + bytes.size(), '\0');
    std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

DiskState CrashModel::state(size_t made, size_t namesKept, const std::map<unsigned, uint64_t>& bytesKept) const {
    using Kind = DiskOp::Kind;
    // The names that reached the disk.
    DiskState disk;
    disk.folders = before_.folders;
    struct Bound {
        unsigned file;
        std::string name;
    };
    std::map<std::string, Bound> names;
    std::map<unsigned, bool> readOnly;
    std::map<unsigned, std::string> content;
    for (const auto& [key, file] : before_.files) {
        unsigned id = beforeFiles_.at(key);
        names[key] = {id, file.name};
        readOnly[id] = file.readOnly;
        content[id] = file.content;
    }
    for (size_t i = 0; i < namesKept; ++i) {
        const DiskOp& op = ops_[i];
        const Step& step = steps_[i];
        if (!step.names) continue;
        switch (op.kind) {
            case Kind::open: names[folded(op.path)] = {step.file, op.path}; break;
            case Kind::move:
                names.erase(folded(op.path));
                names[folded(op.other)] = {step.file, op.other};
                break;
            case Kind::remove: names.erase(folded(op.path)); break;
            case Kind::hardLink: names[folded(op.path)] = {step.file, op.path}; break;
            case Kind::setAttributes: readOnly[step.file] = (op.attributes & FILE_ATTRIBUTE_READONLY) != 0; break;
            case Kind::makeDirectory: disk.folders[folded(op.path)] = op.path; break;
            case Kind::removeDirectory: disk.folders.erase(folded(op.path)); break;
            default: break;
        }
    }
    // The data that reached the disk: every write up to the file's last
    // flush, and of the writes after it the first bytesKept bytes (all when
    // the file is not named).
    std::map<unsigned, std::vector<size_t>> pending = unflushed(made);
    std::map<unsigned, uint64_t> budget;
    for (size_t i = 0; i < made; ++i) {
        const Step& step = steps_[i];
        if (!step.writes) continue;
        const std::vector<size_t>& late = pending[step.file];
        if (std::find(late.begin(), late.end(), i) == late.end()) {
            applyWrite(content[step.file], ops_[i].offset, ops_[i].bytes);
            continue;
        }
        auto kept = bytesKept.find(step.file);
        if (kept == bytesKept.end()) {
            applyWrite(content[step.file], ops_[i].offset, ops_[i].bytes);
            continue;
        }
        uint64_t& used = budget[step.file];
        uint64_t take = std::min<uint64_t>(ops_[i].bytes.size(), kept->second - std::min(kept->second, used));
        used += take;
        if (take > 0) applyWrite(content[step.file], ops_[i].offset, std::string_view(ops_[i].bytes).substr(0, take));
    }
    for (const auto& [key, bound] : names) {
        disk.files[key] = DiskFile{bound.name, content[bound.file], readOnly[bound.file]};
    }
    return disk;
}

std::vector<CrashState> CrashModel::statesAt(size_t made) const {
    // Every name operation up to the last barrier is durable; of those after
    // it, a prefix reached the disk: all of them, or all before any one.
    size_t durable = 0;
    for (size_t i = 0; i < made; ++i) {
        if (steps_[i].barrier) durable = i + 1;
    }
    std::vector<size_t> cuts{made};
    for (size_t i = made; i-- > durable;) {
        if (steps_[i].names) cuts.push_back(i);
    }
    const std::map<unsigned, std::vector<size_t>> pending = unflushed(made);

    std::vector<CrashState> out;
    for (size_t cut : cuts) {
        std::string how = made == 0 ? "crash before the first call"
                                    : "crash after call " + std::to_string(made) + " (" + describe(ops_[made - 1]) + ")";
        if (cut < made) how += "; the name calls from call " + std::to_string(cut + 1) + " on lost";

        // The files whose unflushed data matters: those a name of this cut
        // leads to, found as the files whose loss changes the state.
        DiskState whole = state(made, cut, {});
        struct Choices {
            unsigned file;
            std::string name;
            std::vector<uint64_t> kept;  // bytes of the unflushed writes kept
            uint64_t total;
        };
        std::vector<Choices> varied;
        // The most recently written files first: the two latest get every
        // choice, any others only kept or lost.
        std::vector<std::pair<size_t, unsigned>> byLastWrite;
        for (const auto& [file, writes] : pending) byLastWrite.push_back({writes.back(), file});
        std::sort(byLastWrite.rbegin(), byLastWrite.rend());
        for (const auto& [last, file] : byLastWrite) {
            const std::vector<size_t>& writes = pending.at(file);
            std::map<unsigned, uint64_t> lost{{file, 0}};
            if (state(made, cut, lost).files == whole.files) continue;  // not named, or nothing to lose
            Choices c{file, ops_[writes.front()].path, {0}, 0};
            for (size_t w : writes) {
                uint64_t size = ops_[w].bytes.size();
                if (varied.size() < 2 && size >= 2) c.kept.push_back(c.total + size / 2);
                c.total += size;
                if (varied.size() < 2) c.kept.push_back(c.total);
            }
            if (c.kept.back() != c.total) c.kept.push_back(c.total);
            c.kept.erase(std::unique(c.kept.begin(), c.kept.end()), c.kept.end());
            varied.push_back(std::move(c));
        }
        // Every combination of the choices.
        std::vector<size_t> pick(varied.size(), 0);
        for (;;) {
            std::map<unsigned, uint64_t> kept;
            std::string data;
            for (size_t v = 0; v < varied.size(); ++v) {
                uint64_t bytes = varied[v].kept[pick[v]];
                kept[varied[v].file] = bytes;
                data += "; " + varied[v].name + ": unflushed data " +
                        (bytes == varied[v].total ? std::string("kept")
                         : bytes == 0             ? std::string("lost")
                                                  : "torn after " + std::to_string(bytes) + " of " +
                                                        std::to_string(varied[v].total) + " bytes");
            }
            out.push_back({how + data, state(made, cut, kept)});
            size_t v = 0;
            while (v < varied.size() && ++pick[v] == varied[v].kept.size()) pick[v++] = 0;
            if (v == varied.size()) break;
        }
    }
    return out;
}

namespace {

// The records with the flush of each file that `moveOf` gives a move for
// (a test on the move, empty where the file is passed over) taken out of its
// place and made right after the first such move after it.
std::vector<DiskOp> flushesAfterTheirMoves(
    const std::vector<DiskOp>& ops, const std::function<std::function<bool(const DiskOp&)>(const DiskOp&)>& moveOf) {
    using Kind = DiskOp::Kind;
    std::map<size_t, std::vector<size_t>> after;  // move -> the flushes deferred to it
    std::set<size_t> deferred;
    for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind != Kind::open) continue;
        const std::function<bool(const DiskOp&)> isItsMove = moveOf(ops[i]);
        if (!isItsMove) continue;
        size_t flush = i + 1;
        while (flush < ops.size() && !(ops[flush].kind == Kind::flush && ops[flush].file == ops[i].file)) ++flush;
        size_t move = flush;
        while (move < ops.size() && !(ops[move].kind == Kind::move && isItsMove(ops[move]))) ++move;
        if (move < ops.size()) {
            after[move].push_back(flush);
            deferred.insert(flush);
        }
    }
    std::vector<DiskOp> out;
    for (size_t i = 0; i < ops.size(); ++i) {
        if (!deferred.count(i)) out.push_back(ops[i]);
        for (size_t flush : after[i]) out.push_back(ops[flush]);
    }
    return out;
}

}  // namespace

std::vector<DiskOp> backedUpAfterTheMove(std::vector<DiskOp> ops, const std::string& folder) {
    const std::string head = folded(folder) + "\\";
    return flushesAfterTheirMoves(ops, [&](const DiskOp& open) -> std::function<bool(const DiskOp&)> {
        if (!folded(open.path).starts_with(head)) return {};
        // The backup's path below the folder's own entry (its time stamp):
        // the path of the file it keeps, which the move replaces.
        const std::string below = open.path.substr(head.size());
        const size_t cut = below.find('\\');
        if (cut == std::string::npos) return {};
        return [original = folded(below.substr(cut + 1))](const DiskOp& move) { return folded(move.other) == original; };
    });
}

std::vector<DiskOp> flushedAfterTheMove(std::vector<DiskOp> ops, const std::string& suffix) {
    return flushesAfterTheirMoves(ops, [&](const DiskOp& open) -> std::function<bool(const DiskOp&)> {
        if (!folded(open.path).ends_with(folded(suffix))) return {};
        // The copy itself is moved into place.
        return [copy = folded(open.path)](const DiskOp& move) { return folded(move.path) == copy; };
    });
}

}  // namespace korva::crash
