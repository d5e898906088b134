// Writes the fuzz target's seed corpus: small valid archives of every shape
// the reader knows, and crafted damaged ones.
//
//     make_fuzz_seeds DIRECTORY
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/zip_writer.h"

namespace {

using korva::ZipEntryOptions;
using korva::ZipWriter;

bool save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string text = "KorvaLendo voorbeeld, voorbeeld, voorbeeld: 0.19.2\n";
    bool ok = true;
    auto seed = [&](const std::string& name, std::vector<uint8_t> bytes) { ok = save(dir, name, bytes) && ok; };

    {
        ZipWriter w;
        w.add("payload/KorvaLendo.exe", text, {.method = 0});
        w.add("payload/VERSION.txt", "0.19.2\n");
        w.add("payload/Resources/Help/a.png", text, {.dataDescriptor = true});
        w.add("PAYLOAD_SHA256.txt", text);
        seed("valid-mixed.zip", w.finish());
    }
    {
        ZipWriter w;
        w.add("payload/a.txt", text, {.zip64 = true});
        w.add("payload/b.txt", text, {.method = 0, .dataDescriptor = true, .zip64 = true});
        seed("valid-zip64.zip", w.finish(true));
    }
    {
        ZipWriter w;
        seed("empty.zip", w.finish());
    }
    {
        ZipWriter w;
        for (const char* name : {"payload/", "payload/../x", "payload//host/share/x", "payload/C:/x",
                                 "release\\payload\\a\\..\\b", "payload//x/y", "payload//.", "a/mypayload/payload/b",
                                 "payload/\\\\?\\UNC\\h\\s\\x", "payload/\\??\\x", "payload/..data", "payload/a/./b//c"}) {
            w.add(name, "x", {.method = 0});
        }
        seed("names.zip", w.finish());
    }
    {
        ZipWriter w;
        w.add("payload/crc.txt", text, {.crc = 0x12345678});
        w.add("payload/long.txt", text, {.declaredSize = 5});
        w.add("payload/short.txt", text, {.method = 0, .declaredSize = 500});
        w.add("payload/method.txt", text, {.method = 12});
        std::vector<uint8_t> broken = korva::deflateRaw({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        broken.resize(broken.size() / 2);
        w.add("payload/truncated.txt", text, {.rawData = broken});
        w.add("payload/huge.txt", "", {.method = 0, .declaredSize = 209715201});
        seed("damaged.zip", w.finish());
    }
    {
        ZipWriter w;
        std::vector<uint8_t> zeros(4096, 0);
        w.addRepeated("payload/zeros.bin", zeros, 64);
        seed("repeated.zip", w.finish());
    }
    if (!ok) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
