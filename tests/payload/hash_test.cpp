#include "payload/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace korva
