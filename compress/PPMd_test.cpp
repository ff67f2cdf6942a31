// Golden vectors of the PPMd variant G coder: every buffer and block must come out byte for byte and
// decode back to its input.
#include "compress/PPMd.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "compress/Compression.h"
#include "compress/PPMdTestData.h"

namespace kelo {
namespace {

// The case list is read from the folder built in at compile time. The files it names go through
// ReadPPMdTestFile, which looks at the environment's KELO_TESTDATA_DIR first.
const std::string kDir = std::string(KELO_TESTDATA_DIR) + "/ppmd/";

// A name of "-" stands for the empty input; every other golden file must hold bytes.
std::vector<std::byte> ReadTestFile(const std::string& name) {
    if (name == "-") return {};  // the empty input
    std::vector<std::byte> bytes = ReadPPMdTestFile(name);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

// One row of cases.tsv. kind "block" means a bare PPMdEncodeBlock block with memory_mb and
// max_order; any other kind is a whole-buffer case at level.
struct GoldenCase {
    std::string expected, kind, input;
    int level = 0;
    std::uint32_t memory_mb = 0, max_order = 0;
};

// If cases.tsv cannot be opened, the first getline fails and the list comes back empty.
std::vector<GoldenCase> LoadCases() {
    std::ifstream in(kDir + "cases.tsv");
    std::vector<GoldenCase> cases;
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::istringstream row(line);
        GoldenCase c;
        std::string level;
        row >> c.expected >> c.kind >> c.input >> level >> c.memory_mb >> c.max_order;
        // Block rows write "-" for the level, which becomes 0; any other text must be a number or
        // std::stoi throws.
        c.level = level == "-" ? 0 : std::stoi(level);
        cases.push_back(c);
    }
    return cases;
}

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.expected; }

class PPMdGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(PPMdGolden, EncodesExactlyAndDecodesBack) {
    const GoldenCase& c = GetParam();
    const std::vector<std::byte> input = ReadTestFile(c.input);
    const std::vector<std::byte> expected = ReadTestFile(c.expected);
    std::vector<std::byte> coded;
    std::vector<std::byte> decoded;
    if (c.kind == "block") {
        EXPECT_EQ(PPMdEncodeBlock(input.data(), input.size(), coded, c.memory_mb, c.max_order), expected.size());
        // The decoder gets one byte of spare room, so it must stop at the block's end-of-data
        // symbol rather than at the buffer's edge; the resize below drops that byte.
        decoded.resize(input.size() + 1);
        // Decodes the golden block, not the freshly coded one, so decoding is checked on its own.
        EXPECT_EQ(PPMdDecodeBlock(expected.data(), expected.size(), decoded.data(), decoded.size()), input.size());
        decoded.resize(input.size());
    } else {
        const auto level = static_cast<TCompressionLevel>(c.level);
        std::size_t size = 0;
        EXPECT_TRUE(ovCompressBuffer(input.data(), input.size(), coded, level, size));
        EXPECT_EQ(size, coded.size());
        size = input.size();
        EXPECT_TRUE(ovDecompressBuffer(expected.data(), expected.size(), decoded, level, size));
    }
    EXPECT_TRUE(coded == expected) << "coded " << coded.size() << " bytes, expected " << expected.size();
    EXPECT_TRUE(decoded == input);
}

INSTANTIATE_TEST_SUITE_P(Cases, PPMdGolden, testing::ValuesIn(LoadCases()),
                         [](const testing::TestParamInfo<GoldenCase>& info) {
                             // gtest names allow only letters, digits and underscores, so
                             // english.txt.m1o2.blk becomes english_txt_m1o2_blk.
                             std::string name = info.param.expected;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The coder keeps no state between calls: blocks coded at the same time on several threads come out as
// when coded alone.
TEST(PPMd, ConcurrentBlocksMatchGolden) {
    const std::vector<std::byte> input = ReadTestFile("english.txt");
    const std::vector<std::byte> order2 = ReadTestFile("english.txt.m1o2.blk");
    const std::vector<std::byte> order5 = ReadTestFile("english.txt.l2.ppmd");
    // The level-2 buffer output without its first 4 bytes is compared as a bare block coded with
    // 20 MB and order 5.
    const std::vector<std::byte> block5(order5.begin() + 4, order5.end());
    auto run = [&](std::uint32_t memory_mb, std::uint32_t max_order, const std::vector<std::byte>& expected,
                   bool& same) {
        same = true;
        // Twenty rounds per thread make the two threads' work overlap, and the two model sizes
        // exercise each thread's own model memory.
        for (int i = 0; i < 20; ++i) {
            std::vector<std::byte> coded;
            PPMdEncodeBlock(input.data(), input.size(), coded, memory_mb, max_order);
            std::vector<std::byte> decoded(input.size());
            const std::size_t n = PPMdDecodeBlock(expected.data(), expected.size(), decoded.data(), decoded.size());
            same = same && coded == expected && n == input.size() && decoded == input;
        }
    };
    bool same1 = false, same2 = false;
    // std::thread copies its arguments, so std::cref and std::ref pass the golden bytes and the
    // flag by reference. The flags are read only after join.
    std::thread t1(run, 1, 2, std::cref(order2), std::ref(same1));
    std::thread t2(run, 20, 5, std::cref(block5), std::ref(same2));
    t1.join();
    t2.join();
    EXPECT_TRUE(same1);
    EXPECT_TRUE(same2);
}

TEST(PPMd, DecodeRefusesOtherVariantsAndDamagedBlocks) {
    const std::vector<std::byte> block = ReadTestFile("english.txt.m1o2.blk");
    std::vector<std::byte> out(4000);
    // The intact block decodes to 3144 bytes within the 4000-byte room; each check below changes
    // one thing.
    ASSERT_EQ(PPMdDecodeBlock(block.data(), block.size(), out.data(), out.size()), 3144u);
    std::vector<std::byte> other = block;
    // Byte 1 holds bits 8-15 of the parameter word, and 0x70 puts 7 in the variant bits 12-15.
    other[1] = static_cast<std::byte>(0x70);  // variant H
    EXPECT_EQ(PPMdDecodeBlock(other.data(), other.size(), out.data(), out.size()), 0u);
    other = block;
    // Byte 0 holds bits 0-7; 0 makes the order field 0, that is order 1.
    other[0] = static_cast<std::byte>(0x00);  // order 1
    EXPECT_EQ(PPMdDecodeBlock(other.data(), other.size(), out.data(), out.size()), 0u);
    EXPECT_EQ(PPMdDecodeBlock(block.data(), block.size() - 1, out.data(), out.size()), 0u);  // runs past its end
    std::vector<std::byte> longer = block;
    longer.push_back(std::byte{0});
    EXPECT_EQ(PPMdDecodeBlock(longer.data(), longer.size(), out.data(), out.size()), 0u);  // bytes left unread
    // The room here is one byte less than the 3144 bytes the block decodes to.
    EXPECT_EQ(PPMdDecodeBlock(block.data(), block.size(), out.data(), 3143), 0u);          // no room
    // Three bytes are fewer than the 4-byte parameter word.
    EXPECT_EQ(PPMdDecodeBlock(block.data(), 3, out.data(), out.size()), 0u);
}

TEST(PPMd, EncodeRejectsParametersOutsideTheWord) {
    std::vector<std::byte> out;
    const std::byte b{1};
    // Each call puts one parameter one step outside its range (memory 1..256, order 2..16) and
    // keeps the other valid.
    EXPECT_THROW(PPMdEncodeBlock(&b, 1, out, 0, 5), Exception);
    EXPECT_THROW(PPMdEncodeBlock(&b, 1, out, 257, 5), Exception);
    EXPECT_THROW(PPMdEncodeBlock(&b, 1, out, 20, 1), Exception);
    EXPECT_THROW(PPMdEncodeBlock(&b, 1, out, 20, 17), Exception);
}

}  // namespace
}  // namespace kelo
