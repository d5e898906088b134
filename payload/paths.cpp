#include "payload/paths.h"

namespace korva {

std::string_view volumeName(std::string_view) { return {}; }
std::string cleanPath(std::string_view path) { return std::string(path); }
std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string out;
    for (auto e : elements) {
        if (e.empty()) continue;
        if (!out.empty()) out += '\\';
        out += e;
    }
    return out;
}
std::string parentPath(std::string_view path) {
    auto cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? std::string(".") : std::string(path.substr(0, cut));
}
bool isAbsPath(std::string_view path) { return path.size() > 2 && path[1] == ':'; }

}  // namespace korva
