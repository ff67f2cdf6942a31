/*
 * Checks the byte files of volume/KSFSFile.h against real files in a temporary directory.
 * HugeFileTest builds a chain with MakeFile, damages or reshapes its part files with Spill,
 * SetHeader and truncate, then opens it again through Reopen and compares part lengths, headers
 * and logical content. With 380-byte parts each part holds 100 data bytes, so 280 bytes of each
 * part are overhead, and most expected lengths below follow from that. The last two tests use the
 * disk and memory part files and DefaultPartitionSize directly.
 */
#include "volume/KSFSFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "platform/FileSystem.h"

namespace kelo {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Returns the whole file as bytes; a missing file gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Spill(const std::string& path, const std::string& bytes) {
    // Truncates first, so the file ends up holding exactly these bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

PartHeader HeaderOf(const std::string& path, std::size_t at = 0) {
    const std::string bytes = Slurp(path);
    // A file too short for a header at this offset, including a missing one, yields a default
    // header, so tests can compare its fields without a size check.
    if (bytes.size() < at + PartHeader::kSize) return {};
    return PartHeader::DecodeFrom(std::span<const std::byte, PartHeader::kSize>(
        reinterpret_cast<const std::byte*>(bytes.data() + at), PartHeader::kSize));
}

// Rewrites the header of a part file in place.
void SetHeader(const std::string& path, std::int64_t part_size, const std::string& next, std::size_t at = 0) {
    // Only part_size and next_part_name are set; every other header field keeps its default value.
    std::string bytes = Slurp(path);
    PartHeader header;
    header.part_size = part_size;
    header.next_part_name = next;
    header.EncodeTo(
        std::span<std::byte, PartHeader::kSize>(reinterpret_cast<std::byte*>(bytes.data() + at), PartHeader::kSize));
    Spill(path, bytes);
}

std::string Numbers(std::size_t count, int seed = 0) {
    std::string text(count, '\0');
    // Letters cycle from 'a' shifted by seed, so Numbers(247, 3) equals Numbers(250) without its
    // first three bytes, and Numbers(120) is a prefix of Numbers(250).
    for (std::size_t i = 0; i < count; ++i) text[i] = static_cast<char>('a' + (i + seed) % 26);
    return text;
}

class HugeFileTest : public ::testing::Test {
protected:
    // Must be declared before path_, because path_ is initialised from it and members are built in
    // declaration order.
    TempDirectory dir_;
    std::string path_ = dir_.File("a.kdb");

    // A closed file of the given content over 380-byte parts (100 data bytes each).
    void MakeFile(const std::string& content, std::int64_t part_size = 380, const std::string& path = {}) {
        // The file goes out of scope at the end of MakeFile, so every part is closed before the
        // test reads it.
        TKSFSHugeFile file(path.empty() ? path_ : path, false, false, false, part_size);
        ASSERT_TRUE(file.Open(true, false));
        file.WriteBuffer(content.data(), static_cast<std::int32_t>(content.size()));
    }
    static std::string ReadAll(TKSFSHugeFile& file) {
        // Sized from Size(), so a read that stops short throws in ReadBuffer instead of returning
        // a shorter string.
        std::string content(static_cast<std::size_t>(file.Size()), '\0');
        file.SetPosition(0);
        file.ReadBuffer(content.data(), static_cast<std::int32_t>(content.size()));
        return content;
    }
    std::unique_ptr<TKSFSHugeFile> Reopen(const std::string& path = {}, bool ignore_errors = false) {
        // Part size -1 takes the default, so the size stored in the headers is what governs the
        // reopened chain.
        auto file = std::make_unique<TKSFSHugeFile>(path.empty() ? path_ : path, false, false, false, -1);
        // Returns null when Open fails, so EXPECT_FALSE(Reopen()) states that a damaged chain is
        // refused.
        return file->Open(false, ignore_errors) ? std::move(file) : nullptr;
    }
    std::vector<std::int64_t> PartLengths(const std::string& base, int count) {
        std::vector<std::int64_t> lengths;
        for (int i = 0; i < count; ++i) {
            // Part 0 has the bare name and part i has the name with i appended; a missing part
            // gives -1.
            const auto info = GetDiskFileInfo(i == 0 ? base : base + std::to_string(i));
            lengths.push_back(info ? info->size : -1);
        }
        return lengths;
    }
};

TEST_F(HugeFileTest, PartSizeOf379IsRefusedAnd380Holds100Bytes) {
    EXPECT_THAT([&] { TKSFSHugeFile(path_, false, false, false, 379); },
                ThrowsMessage<Exception>(StrEq("File part size is too small. Minimal part size is 380")));
    MakeFile(Numbers(250));
    // 250 bytes split as 100 + 100 + 50, so the last part is 280 + 50 = 330 bytes, and its header
    // still records the 380 part size.
    EXPECT_EQ(PartLengths(path_, 4), (std::vector<std::int64_t>{380, 380, 330, -1}));
    EXPECT_EQ(HeaderOf(path_).next_part_name, "a.kdb1");
    EXPECT_EQ(HeaderOf(path_ + "1").next_part_name, "a.kdb2");
    EXPECT_EQ(HeaderOf(path_ + "2").next_part_name, "");
    EXPECT_EQ(HeaderOf(path_ + "2").part_size, 380);
    auto file = Reopen();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Size(), 250);
    EXPECT_EQ(file->PartitionSize(), 380);
    EXPECT_EQ(ReadAll(*file), Numbers(250));
}

TEST_F(HugeFileTest, ShrinkingDeletesPartsAndGrowingAddsThem) {
    MakeFile(Numbers(250));
    auto file = Reopen();
    // 150 bytes need 100 + 50: part 2 is deleted, and part 1 becomes the last part at 330 bytes
    // with an empty next name.
    file->SetSize(150);
    EXPECT_EQ(PartLengths(path_, 3), (std::vector<std::int64_t>{380, 330, -1}));
    EXPECT_EQ(HeaderOf(path_ + "1").next_part_name, "");
    EXPECT_EQ(ReadAll(*file), Numbers(150));
    // 420 bytes need 100 × 4 + 20, so four full parts and a fifth of 300; the bytes between 150
    // and 420 read as zeros.
    file->SetSize(420);
    EXPECT_EQ(PartLengths(path_, 6), (std::vector<std::int64_t>{380, 380, 380, 380, 300, -1}));
    EXPECT_EQ(ReadAll(*file), Numbers(150) + std::string(270, '\0'));
}

TEST_F(HugeFileTest, ShortenedMiddlePartFailsUnlessErrorsAreIgnored) {
    MakeFile(Numbers(250));
    Spill(path_ + "1", Slurp(path_ + "1") + "x");
    EXPECT_FALSE(Reopen());  // a middle part must be exactly the part size, not longer
    // Part 1 now keeps 20 of its data bytes, so the chain opened while ignoring errors reads 100 +
    // 20 = 120 bytes.
    truncate((path_ + "1").c_str(), 300);
    EXPECT_FALSE(Reopen());
    // The cut part keeps the bytes it still holds; the chain ends there.
    auto file = Reopen({}, true);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->PartCount(), 2u);
    EXPECT_EQ(file->ChainFault(), "part \"a.kdb1\" is cut short");
    EXPECT_EQ(ReadAll(*file), Numbers(120));
}

// A part whose successor is missing is intact and stays; a broken chain never grows, so the
// surviving parts after the gap are never orphaned by new ones, until the owner ends the chain.
TEST_F(HugeFileTest, MissingPartKeepsItsPredecessorAndStopsGrowth) {
    // 450 bytes make four full parts plus one holding 50.
    MakeFile(Numbers(450));  // five parts: a.kdb .. a.kdb4
    ASSERT_TRUE(DeleteDiskFile(path_ + "2"));
    EXPECT_FALSE(Reopen());
    auto file = Reopen({}, true);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->PartCount(), 2u);
    EXPECT_EQ(file->ChainFault(), "part \"a.kdb2\" is missing");
    EXPECT_EQ(ReadAll(*file), Numbers(200));
    file->SetPosition(200);
    // Writing at the end of a broken chain would need a new part, so it moves nothing, and SetSize
    // to 300 raises instead.
    EXPECT_EQ(file->Write("more", 4), 0);
    EXPECT_THAT([&] { file->SetSize(300); },
                ThrowsMessage<OsError>(::testing::HasSubstr("TKSFSHugeFile.SetSize - Cannot create a part of")));
    EXPECT_FALSE(DiskFileExists(path_ + "2"));
    // The header of part 1 still names the deleted part until the chain is ended explicitly.
    EXPECT_EQ(HeaderOf(path_ + "1").next_part_name, "a.kdb2");

    // Ending the chain at the last part read deletes the parts stranded after the gap.
    file->EndChainAtLastPart();
    EXPECT_EQ(file->ChainFault(), "");
    EXPECT_EQ(HeaderOf(path_ + "1").next_part_name, "");
    // Parts 3 and 4, stranded after the gap, are deleted along with the cut link.
    EXPECT_EQ(PartLengths(path_, 5), (std::vector<std::int64_t>{380, 380, -1, -1, -1}));
    file->SetSize(250);
    // Growing again makes a new part 2 holding 50 zero bytes.
    EXPECT_EQ(ReadAll(*file), Numbers(200) + std::string(50, '\0'));
}

// What a killed growth or shrink leaves beside the chain goes at the next writable open; files
// that are not parts of this chain stay.
TEST_F(HugeFileTest, WritableOpenDeletesLeftoverParts) {
    MakeFile(Numbers(250));  // a.kdb, a.kdb1, a.kdb2
    // Part 1 now ends the chain while a.kdb2 still exists, so the logical size is 200.
    SetHeader(path_ + "1", 380, "");  // a shrink killed after the unlink: a.kdb2 is left over
    Spill(path_ + "3", "not a part at all");
    // Part 0's header followed by volume data makes a.kdb4 look like the start of a volume, which
    // removal of leftovers must leave alone.
    const std::string volume_start = Slurp(path_).substr(0, 280) + "OVSFSSGN" + Numbers(50);
    Spill(path_ + "4", volume_start);  // the first part of another volume named a.kdb4
    {
        // Opened read only: RemoveLeftoverParts runs only on a writable open.
        TKSFSHugeFile reader(path_, true, false, false, -1);
        ASSERT_TRUE(reader.Open(false, false));
        EXPECT_TRUE(DiskFileExists(path_ + "2"));  // a reader changes nothing
    }
    auto file = Reopen();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Size(), 200);
    EXPECT_FALSE(DiskFileExists(path_ + "2"));
    EXPECT_EQ(Slurp(path_ + "3"), "not a part at all");
    EXPECT_EQ(Slurp(path_ + "4"), volume_start);
}

TEST_F(HugeFileTest, SeekPastTheEndThenReadFailsAndWriteGrows) {
    MakeFile(Numbers(250));
    auto file = Reopen();
    // Seeking past the end is allowed and only moves the position; nothing is written.
    EXPECT_EQ(file->Seek(400, SeekOrigin::Beginning), 400);
    char byte;
    EXPECT_THAT([&] { file->Read(&byte, 1); },
                ThrowsMessage<Exception>(StrEq("TKSFSHugeFile.Read - Stream read error.")));
    // Writing at 400 grows the file to 402 and fills 250..399 with zeros.
    EXPECT_EQ(file->Write("XY", 2), 2);
    EXPECT_EQ(file->Size(), 402);
    EXPECT_EQ(ReadAll(*file), Numbers(250) + std::string(150, '\0') + "XY");
    file->SetPosition(10);
    EXPECT_EQ(file->Write("", 0), 0);  // a zero-length write never truncates
    EXPECT_EQ(file->Size(), 402);
    for (const SeekOrigin origin : {SeekOrigin::Beginning, SeekOrigin::Current, SeekOrigin::End}) {
        SCOPED_TRACE(static_cast<int>(origin));
        // Every origin resolves here to a negative position, which raises instead of returning -1
        // as the part files do, and leaves the position at 10.
        EXPECT_THAT([&] { file->Seek(-1000, origin); },
                    ThrowsMessage<Exception>(StrEq("TKSFSHugeFile.Seek - Offset < 0 from file beginning.")));
        EXPECT_EQ(file->Position(), 10);
    }
    EXPECT_EQ(file->Seek(-2, SeekOrigin::End), 400);
}

TEST_F(HugeFileTest, VolumeBehindAProgramStub) {
    // The stub holds a partial signature, and the second one straddles the stub scan's chunk border.
    for (const std::int64_t stub_size : {std::int64_t{1000}, std::int64_t{65533}}) {
        SCOPED_TRACE(stub_size);
        // A stub of exactly stub_size bytes, with a signature fragment placed at offset 500.
        std::string stub = "MZ" + Numbers(static_cast<std::size_t>(stub_size) - 2);
        stub.replace(500, 8, "OVMVHFSS");
        const std::string volume = "OVSFSSGN" + Numbers(500, 3);
        // Part size 2147483647 keeps the 508-byte volume in one part, so the stub can be put in
        // front of that single file.
        MakeFile(volume, 2147483647, dir_.File("plain"));
        Spill(path_, stub + Slurp(dir_.File("plain")));
        {
            auto file = Reopen();
            ASSERT_TRUE(file);
            EXPECT_EQ(file->StubSize(), stub_size);
            EXPECT_EQ(ReadAll(*file), volume);
            file->SetPosition(file->Size());
            // Appending at the logical end lands after the existing bytes of part 0, and the stub
            // bytes in front are left unchanged.
            file->WriteBuffer("tail", 4);
        }
        EXPECT_EQ(Slurp(path_), stub + Slurp(dir_.File("plain")) + "tail");
    }
}

TEST_F(HugeFileTest, StubCountsAgainstTheFirstPartsCapacity) {
    const std::string stub = "MZ" + Numbers(98);
    // A 500-byte part minus 280 bytes of overhead leaves 220 data bytes.
    MakeFile("OVSFSSGN", 500, dir_.File("plain"));  // 220 data bytes per part
    Spill(path_, stub + Slurp(dir_.File("plain")));
    {
        auto file = Reopen();
        ASSERT_TRUE(file);
        file->SetPosition(8);
        // Part 0 now holds the 100-byte stub, its header and 500 − 380 = 120 data bytes; the
        // remaining 308 − 120 = 188 go to part 1, which is 280 + 188 = 468 bytes.
        file->WriteBuffer(Numbers(300).data(), 300);
        EXPECT_EQ(file->PartCount(), 2u);
    }
    EXPECT_EQ(PartLengths(path_, 3), (std::vector<std::int64_t>{500, 468, -1}));  // 120 + 188 data bytes
    auto file = Reopen();
    EXPECT_EQ(ReadAll(*file), "OVSFSSGN" + Numbers(300));
    // A stub that leaves no room for data in part 0 is refused.
    Spill(path_, Numbers(300) + Slurp(dir_.File("plain")));
    // With the header at 300, the header alone reaches 580, past the 380-byte part, so part 0 has
    // no room for data.
    SetHeader(path_, 380, "", 300);
    EXPECT_FALSE(Reopen());
}

TEST_F(HugeFileTest, RenameMovesEveryPartAndRewritesTheNames) {
    MakeFile(Numbers(250));
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open);
        // The first pass renames the closed chain a.kdb to b.kdb; the second renames the opened
        // b.kdb to c.kdb.
        const std::string from = open ? dir_.File("b.kdb") : path_, to = open ? dir_.File("c.kdb") : dir_.File("b.kdb");
        const std::string to_base = ExtractFileName(to);
        {
            auto file = open ? Reopen(from) : std::make_unique<TKSFSHugeFile>(from, false, false, false, -1);
            ASSERT_TRUE(file->RenameFile("/elsewhere/" + to_base));  // the directory part is ignored
            EXPECT_EQ(file->FileName(), to);
            if (open) {
                EXPECT_EQ(ReadAll(*file), Numbers(250));
            }
        }
        EXPECT_FALSE(DiskFileExists(from));
        EXPECT_FALSE(DiskFileExists(from + "1"));
        // Each header's next name is rewritten to the new base name, not just the files renamed.
        EXPECT_EQ(HeaderOf(to).next_part_name, to_base + "1");
        EXPECT_EQ(HeaderOf(to + "1").next_part_name, to_base + "2");
        EXPECT_EQ(HeaderOf(to + "2").next_part_name, "");
        EXPECT_EQ(ReadAll(*Reopen(to)), Numbers(250));
    }
    MakeFile("other", 380, dir_.File("d.kdb"));
    TKSFSHugeFile file(dir_.File("c.kdb"), false, false, false, -1);
    // Renaming onto an existing d.kdb fails and leaves both chains readable.
    EXPECT_FALSE(file.RenameFile("d.kdb"));  // never replaces
    EXPECT_EQ(ReadAll(*Reopen(dir_.File("d.kdb"))), "other");
    EXPECT_EQ(ReadAll(*Reopen(dir_.File("c.kdb"))), Numbers(250));
}

TEST_F(HugeFileTest, CopyMakesAnIndependentChain) {
    MakeFile(Numbers(250));
    TKSFSHugeFile source(path_, false, false, false, -1);
    ASSERT_TRUE(source.CopyFile(dir_.File("c.kdb")));
    EXPECT_EQ(HeaderOf(dir_.File("c.kdb")).next_part_name, "c.kdb1");
    EXPECT_EQ(HeaderOf(dir_.File("c.kdb1")).next_part_name, "c.kdb2");
    EXPECT_EQ(ReadAll(*Reopen(dir_.File("c.kdb"))), Numbers(250));
    // The source itself or one of its parts as the target would destroy it.
    EXPECT_FALSE(source.CopyFile(dir_.Path() + "/./a.kdb"));
    EXPECT_FALSE(source.CopyFile(dir_.File("a.kdb1")));
    EXPECT_EQ(ReadAll(*Reopen()), Numbers(250));
    // A copy that fails half way leaves nothing behind.
    ASSERT_EQ(mkdir(dir_.File("e.kdb2").c_str(), 0700), 0);
    EXPECT_FALSE(source.CopyFile(dir_.File("e.kdb")));
    EXPECT_FALSE(DiskFileExists(dir_.File("e.kdb")));
    EXPECT_FALSE(DiskFileExists(dir_.File("e.kdb1")));
}

TEST_F(HugeFileTest, DeleteRemovesTheChainButOnlyRealParts) {
    MakeFile(Numbers(250));
    // Deleting removes all three parts of a whole chain.
    EXPECT_TRUE(TKSFSHugeFile(path_, false, false, false, -1).DeleteFile());
    EXPECT_EQ(PartLengths(path_, 3), (std::vector<std::int64_t>{-1, -1, -1}));
    MakeFile(Numbers(250));
    Spill(path_ + "2", "not a part at all");
    // When a named part is not a part file, DeleteFile reports failure and leaves that file in
    // place.
    EXPECT_FALSE(TKSFSHugeFile(path_, false, false, false, -1).DeleteFile());
    EXPECT_TRUE(DiskFileExists(path_ + "2"));
}

TEST_F(HugeFileTest, DamagedChainsAreRefusedEverywhere) {
    // A file outside the test directory; the "parent directory" case names it, and the loop checks
    // at its end that it is untouched.
    Spill(dir_.Path() + "/../victim-of-" + ExtractFileName(dir_.Path()), "keep");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"loop back to part 0", [](const std::string& p) { SetHeader(p + "2", 380, "a.kdb"); }},
        {"part naming itself", [](const std::string& p) { SetHeader(p + "2", 380, "a.kdb2"); }},
        {"parent directory",
         [this](const std::string& p) { SetHeader(p + "2", 380, "../victim-of-" + ExtractFileName(dir_.Path())); }},
        {"absolute path", [](const std::string& p) { SetHeader(p + "2", 380, p); }},
        {"dot", [](const std::string& p) { SetHeader(p + "2", 380, "."); }},
        {"a directory",
         [this](const std::string& p) {
             mkdir(dir_.File("sub").c_str(), 0700);
             SetHeader(p + "2", 380, "sub");
         }},
        {"a symbolic link",
         [this](const std::string& p) {
             symlink((p + "1").c_str(), dir_.File("link").c_str());
             SetHeader(p + "2", 380, "link");
         }},
        {"other part size", [](const std::string& p) { SetHeader(p + "1", 400, "a.kdb2"); }},
        {"part size 0", [](const std::string& p) { SetHeader(p, 0, "a.kdb1"); }},
        {"part size 379", [](const std::string& p) { SetHeader(p, 379, "a.kdb1"); }},
        {"negative part size", [](const std::string& p) { SetHeader(p, -1000, "a.kdb1"); }},
    };
    // Each case starts from a fresh 250-byte chain and damages one header; open, copy, rename and
    // delete must then all fail and create nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // DeleteFile refuses the damaged chain left by the previous case, so the loop also deletes
        // the extra names itself, and rmdir removes "sub", which is a directory.
        TKSFSHugeFile(path_, false, false, false, -1).DeleteFile();
        for (const char* extra : {"a.kdb1", "a.kdb2", "sub", "link", "c.kdb"}) {
            DeleteDiskFile(dir_.File(extra));
            rmdir(dir_.File(extra).c_str());
        }
        MakeFile(Numbers(250));
        c.damage(path_);
        EXPECT_FALSE(Reopen());
        EXPECT_FALSE(TKSFSHugeFile(path_, false, false, false, -1).CopyFile(dir_.File("c.kdb")));
        EXPECT_FALSE(DiskFileExists(dir_.File("c.kdb")));
        EXPECT_FALSE(TKSFSHugeFile(path_, false, false, false, -1).RenameFile("r.kdb"));
        EXPECT_FALSE(DiskFileExists(dir_.File("r.kdb")));
        EXPECT_FALSE(TKSFSHugeFile(path_, false, false, false, -1).DeleteFile());
        EXPECT_EQ(Slurp(dir_.Path() + "/../victim-of-" + ExtractFileName(dir_.Path())), "keep");
    }
    DeleteDiskFile(dir_.Path() + "/../victim-of-" + ExtractFileName(dir_.Path()));
}

TEST_F(HugeFileTest, InMemorySwitchMovesTheContent) {
    MakeFile(Numbers(250));
    auto file = Reopen();
    file->SetInMemory(true);
    file->SetPosition(0);
    file->WriteBuffer("MEM", 3);
    // Byte 280 is the first data byte of part 0, still holding "abc" from Numbers(250).
    EXPECT_EQ(Slurp(path_).substr(280, 3), "abc");  // the disk is untouched
    file->Close();
    ASSERT_TRUE(file->Open(false, false));  // a closed in-memory file keeps its content
    EXPECT_EQ(ReadAll(*file), "MEM" + Numbers(247, 3));
    // A file switched into memory refuses CopyFile, while one made in memory from the start copies
    // to disk below.
    EXPECT_THAT([&] { file->CopyFile(dir_.File("c.kdb")); },
                ThrowsMessage<Exception>(StrEq("TKSFSHugeFile.CopyFile - Cannot copy memory KSFS file.")));
    // Switching back writes the memory content to disk, as the reopen below shows.
    file->SetInMemory(false);
    file.reset();
    EXPECT_EQ(ReadAll(*Reopen()), "MEM" + Numbers(247, 3));

    TKSFSHugeFile memory(dir_.File("m.kdb"), false, false, true, -1);
    // Renaming a memory file before it is opened raises; once it is open, only the name changes
    // and no disk file appears.
    EXPECT_THAT([&] { memory.RenameFile("n.kdb"); },
                ThrowsMessage<Exception>(StrEq("TKSFSHugeFile.RenameFile - No memory files exist.")));
    ASSERT_TRUE(memory.Open(true, false));
    memory.WriteBuffer("memory only", 11);
    EXPECT_FALSE(DiskFileExists(dir_.File("m.kdb")));
    ASSERT_TRUE(memory.CopyFile(dir_.File("c.kdb")));
    EXPECT_EQ(ReadAll(*Reopen(dir_.File("c.kdb"))), "memory only");
    EXPECT_TRUE(memory.RenameFile("n.kdb"));
    EXPECT_EQ(memory.FileName(), dir_.File("n.kdb"));
    EXPECT_FALSE(DiskFileExists(dir_.File("n.kdb")));
}

TEST_F(HugeFileTest, StreamsCarryTheLogicalContent) {
    MakeFile(Numbers(250));
    auto source = Reopen();
    TKSFSMemoryFile stream("stream", false, false);
    stream.Open(true);
    source->SetPosition(17);
    // The stream gets the 280-byte header plus the 250 logical bytes, and the source position
    // stays at 17.
    source->SaveToStream(stream);
    EXPECT_EQ(source->Position(), 17);
    EXPECT_EQ(stream.GetSize(), 280 + 250);
    TKSFSHugeFile target(dir_.File("t.kdb"), false, false, false, 1000);
    ASSERT_TRUE(target.Open(true, false));
    target.WriteBuffer(Numbers(900).data(), 900);
    // Loading replaces the 900 bytes already in target by the 250 bytes from the stream.
    target.LoadFromStream(stream);
    EXPECT_EQ(ReadAll(target), Numbers(250));
    EXPECT_EQ(target.CopyFrom(*source, 0), 250);
    EXPECT_EQ(ReadAll(target), Numbers(250));
    stream.SetPosition(0);
    // The stream's first bytes no longer match, so loading reports a corrupted header.
    stream.WriteBuffer("XVMV", 4);
    EXPECT_THAT(
        [&] { target.LoadFromStream(stream); },
        ThrowsMessage<Exception>(StrEq("TKSFSHugeFile.LoadFromStream - header corrupted or this is not KSFS file.")));
}

TEST_F(HugeFileTest, ReadOnlyFileNeverWrites) {
    MakeFile(Numbers(250));
    TKSFSHugeFile file(path_, true, false, false, -1);
    ASSERT_TRUE(file.Open(false, false));
    file.SetPosition(250);
    // At the end of a read-only file a write moves nothing, and SetSize raises rather than
    // creating parts.
    EXPECT_EQ(file.Write("x", 1), 0);
    EXPECT_THROW(file.SetSize(1000), Exception);
    EXPECT_FALSE(DiskFileExists(path_ + "3"));
}

TEST(KSFSFile, PartFilesMoveBytesAndRefuseNegativePositions) {
    TempDirectory dir;
    TKSFSDiskFile disk(dir.File("d"), false, false);
    TKSFSMemoryFile memory("m", false, false);
    EXPECT_THAT(
        [&] { memory.Open(false); },
        ThrowsMessage<Exception>(StrEq("TKSFSMemoryFile.Open - File cannot be open, only creation is available.")));
    // A missing disk file cannot be opened without create; the memory file raises instead.
    EXPECT_FALSE(disk.Open(false));
    for (TKSFSAbstractFile* file : {static_cast<TKSFSAbstractFile*>(&disk), static_cast<TKSFSAbstractFile*>(&memory)}) {
        SCOPED_TRACE(file->FileName());
        ASSERT_TRUE(file->Open(true));
        file->WriteBuffer("0123456789", 10);
        EXPECT_EQ(file->Write("", 0), 0);
        EXPECT_EQ(file->GetSize(), 10);
        // −11 from the end of 10 bytes is negative: -1 is returned and the position stays at 10,
        // so −2 from the current position gives 8.
        EXPECT_EQ(file->Seek(-11, SeekOrigin::End), -1);
        EXPECT_EQ(file->Seek(-2, SeekOrigin::Current), 8);
        char got[4] = {};
        // Only two bytes lie after 8, so Read returns 2 and ReadBuffer of even one byte raises.
        EXPECT_EQ(file->Read(got, 4), 2);
        EXPECT_STREQ(got, "89");
        EXPECT_THAT([&] { file->ReadBuffer(got, 1); },
                    ThrowsMessage<Exception>(StrEq("TKSFSAbstractFile.ReadBuffer - Stream read error")));
        // Both kinds cut to 4 bytes and leave the position at the new end.
        file->SetSize(4);
        EXPECT_EQ(file->GetSize(), 4);
        EXPECT_EQ(file->GetPosition(), 4);
    }
    // Reopened read only at position 4, so the WriteBuffer below moves nothing and raises.
    disk.SetReadOnly(true);  // reopens at the same position
    EXPECT_EQ(disk.GetPosition(), 4);
    EXPECT_THAT([&] { disk.WriteBuffer("x", 1); },
                ThrowsMessage<Exception>(StrEq("TKSFSAbstractFile.WriteBuffer - Stream write error")));
    memory.SetPosition(0);
    disk.SetPosition(0);
    TKSFSMemoryFile copy("c", false, false);
    copy.Open(true);
    // Count 0 copies all four bytes of the disk file from its start.
    EXPECT_EQ(copy.CopyFrom(disk, 0), 4);
    EXPECT_EQ(copy.GetSize(), 4);
}

TEST(KSFSFile, DefaultPartSizeFollowsTheFileSystem) {
    // Zero here means no limit is known for that file system.
    EXPECT_EQ(DefaultPartitionSize("/proc/self/status"), 0);
    if (FileSystemName("/tmp") == "NTFS") {
        EXPECT_EQ(DefaultPartitionSize("/tmp/x.kdb"), std::numeric_limits<std::int64_t>::max() - 1);
    }
    TempDirectory dir;
    TKSFSHugeFile file(dir.File("x"), false, false, false, 0);
    // Part size 0 becomes 2147483647.
    EXPECT_EQ(file.PartitionSize(), 2147483647);
}

}  // namespace
}  // namespace kelo
