#include "base/hash.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/digests_beside.h"
#include "base/files/fs.h"
#include "tests/support/testing.h"

namespace korva {
namespace {

std::string hashText(std::string_view s) {
    return hashBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(HashBytes, KnownDigestsInCapitalHexadecimal) {
    EXPECT_EQ(hashText(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(hashText("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(hashText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
    EXPECT_EQ(hashText(std::string(1000000, 'a')),
              "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
}

TEST(HashBytes, EveryByteCounts) {
    std::vector<uint8_t> data(70000, 0x5a);
    const std::string before = hashBytes(data);
    for (size_t at : {size_t{0}, size_t{63}, size_t{64}, size_t{69999}}) {
        data[at] ^= 1;
        EXPECT_NE(hashBytes(data), before) << at;
        data[at] ^= 1;
    }
    EXPECT_EQ(hashBytes(data), before);
}

// The run's one algorithm handle serves digests on several threads at once.
TEST(HashBytes, ThreadsAtOnce) {
    constexpr int kThreads = 4;
    // A start gate of a mutex and a condition variable: std::latch waits
    // through libstdc++'s atomic wait, which can lose its wake-up on this
    // toolchain.
    std::mutex gate;
    std::condition_variable opened;
    int arrived = 0;
    auto arriveAndWait = [&] {
        std::unique_lock lock(gate);
        if (++arrived == kThreads) opened.notify_all();
        opened.wait(lock, [&] { return arrived == kThreads; });
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string text(1000 + t, static_cast<char>('a' + t));
            const std::string expected = hashText(text);
            arriveAndWait();
            for (int i = 0; i < 300; ++i) {
                if (hashText(text) != expected) ++wrong;
                if (hashText("abc") != "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD") ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST(HashFile, EqualsTheDigestOfTheWholeContent) {
    testing::TempDir dir;
    // Empty, one byte, around the read buffer's 64 KiB, and several buffers
    // with a tail.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300001}}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
        const std::string path = dir / std::to_string(size);
        testing::writeText(path, content);
        auto digest = hashFile(path);
        ASSERT_TRUE(digest.has_value()) << digest.error().message();
        EXPECT_EQ(*digest, hashText(content)) << size;
    }
}

TEST(HashFile, FailsAsReadingTheFileWholeWould) {
    testing::TempDir dir;
    const std::string missing = dir / "missing.bin";
    auto digest = hashFile(missing);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().message(), "open " + missing + ": " + testing::systemText(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(isNotExist(digest.error()));
    auto read = readFile(missing);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), digest.error().message());

    // A folder cannot be read as a file.
    ASSERT_FALSE(mkdirAll(dir / "folder"));
    auto folder = hashFile(dir / "folder");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), readFile(dir / "folder").error().message());
}

// Digests taken beside, one after another, each equal to hashBytes of its
// pieces joined, whatever the order their results are asked for in: empty,
// larger than the queue between the caller and the thread (which makes the
// caller wait), and small ones after it.
TEST(DigestsBeside, EachDigestIsThatOfItsPiecesJoined) {
    std::string large(9 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + i / 4093);
    const std::vector<std::string> contents = {"", large, "abc", std::string(70000, 'x')};

    DigestsBeside digests;
    std::vector<size_t> tickets;
    for (const std::string& content : contents) {
        digests.open();
        for (size_t at = 0; at < content.size(); at += 65536) {
            std::string_view piece = std::string_view(content).substr(at, 65536);
            digests.add({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
        }
        tickets.push_back(digests.close());
    }
    for (size_t i = contents.size(); i-- > 0;) {
        DigestsBeside::Result result = digests.result(tickets[i]);
        EXPECT_TRUE(result.ok) << i;
        EXPECT_EQ(result.text, hashText(contents[i])) << i;
    }
}

}  // namespace
}  // namespace korva
