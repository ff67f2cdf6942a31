// Writes the seed corpora of the storage fuzz targets into <dir>/seeds_<target>/: small valid
// volumes (compact pages, plain and encrypted, one part and several, behind a program stub), their
// directory and map pages as the targets take them, password headers and a page journal record.
// Deterministic apart from the random volume keys and the file times.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/FuzzVolume.h"
#include "volume/PageJournal.h"

namespace {

using namespace kelo;

// Creates dir/seeds_<target> and any missing parents if needed, then writes the seed there; for
// example Seed("out", "directory", "records", b) writes out/seeds_directory/records.
void Seed(const std::string& dir, const std::string& target, const std::string& name, const std::string& bytes) {
    const std::string folder = dir + "/seeds_" + target;
    std::filesystem::create_directories(folder);
    fuzz::WriteHostFile(folder + "/" + name, bytes.data(), bytes.size());
}

// Lays bytes out as the password header target reads them: kSize header bytes, then the password,
// a zero byte and the answer. The target cuts at the first zero byte, so the password must hold
// none.
std::string PasswordSeed(std::string_view password, std::string_view question, std::string_view answer) {
    TPasswordHeader header;
    MakePasswordHeader(header, password, question, answer);
    std::string bytes(TPasswordHeader::kSize, '\0');
    header.EncodeTo(std::span<std::byte, TPasswordHeader::kSize>(AsWritableBytes(bytes.data()), TPasswordHeader::kSize));
    return bytes + std::string(password) + '\0' + std::string(answer);
}

void Run(const std::string& dir) {
    // Volumes are built in a temporary work directory, so that only the seed files end up under
    // dir.
    const TempDirectory work("kelo-seeds");
    const samples::Geometry& compact = samples::kGeometries[0];
    // Takes the same page_size - 32 argument MakeTemplate passes, so these volumes share their
    // sample content with the templates.
    const samples::SampleVolume sample = samples::MakeSampleVolume(compact.page_size - 32, false);

    // Whole volumes: plain, encrypted, new and empty, and one of 4096-byte pages with two files.
    const std::string plain = work.File("plain.kdb"), encrypted = work.File("encrypted.kdb");
    const std::string empty = work.File("empty.kdb"), normal = work.File("normal.kdb");
    samples::BuildSampleVolume(plain, compact, "", sample);
    samples::BuildSampleVolume(encrypted, compact, fuzz::kVolumePassword, sample);
    samples::BuildSampleVolume(empty, compact, "", {});
    samples::SampleVolume two;
    two.folders = {"a", "a\\b"};
    two.files = {sample.files[1], sample.files[4]};
    samples::BuildSampleVolume(normal, samples::kGeometries[1], "", two);
    for (const std::string& path : {plain, encrypted, empty, normal}) {
        const std::string bytes = fuzz::ReadHostFile(path);
        const std::string name = std::filesystem::path(path).stem().string();
        Seed(dir, "volume_check", name, bytes);
        // The volume header target gets the file without its leading part header.
        Seed(dir, "volume_header", name, bytes.substr(PartHeader::kSize));
        Seed(dir, "part_chain", name, bytes);
    }

    // Part chains: a volume in parts of 2,000 bytes, and a volume behind a program stub.
    {
        const std::string parts = work.File("parts.kdb");
        {
            // The inner scope closes the file system before the parts are read back at the next
            // step.
            TKSingleFileSystem fs(parts, kFileModeCreate, false, "", "", "", ksfsNone, compact.page_size,
                                  compact.extent_page_count, 2000);
            samples::PutSampleFile(fs, {"several.bin", sample.files[4].content, ""});
        }
        std::string chain = fuzz::ReadHostFile(parts);
        // Reads parts.kdb1, parts.kdb2 and so on until one is missing, joined by kPartMarker as
        // the part chain target splits them. That target keeps at most five parts.
        for (int i = 1; std::filesystem::exists(parts + std::to_string(i)); ++i)
            chain += std::string(fuzz::kPartMarker) + fuzz::ReadHostFile(parts + std::to_string(i));
        Seed(dir, "part_chain", "parts", chain);
        const std::string stub = work.File("stub.bin"), sfx = work.File("sfx.bin");
        const std::string program = "#!/bin/sh\necho 'a program with a volume appended'\nexit 0\n";
        fuzz::WriteHostFile(stub, program.data(), program.size());
        // The empty volume goes behind the stub, giving the target a first part with a program
        // stub before its header.
        MakeSFX(empty, stub, sfx);
        Seed(dir, "part_chain", "sfx", fuzz::ReadHostFile(sfx));
    }

    // The pages the directory and page map targets replace, as those targets lay them out.
    {
        // Each template gets its own folder, since MakeTemplate always writes template.kdb into
        // the folder it is given.
        std::filesystem::create_directory(work.File("t1"));
        std::filesystem::create_directory(work.File("t2"));
        const fuzz::Template directory = fuzz::MakeTemplate(work.File("t1"), false);
        std::string records;
        for (std::int32_t p : directory.directory_pages)
            records.append(reinterpret_cast<const char*>(fuzz::PageAt(const_cast<std::string&>(directory.image),
                                                                      directory.page_size, p)) + 32, 512);
        Seed(dir, "directory", "records", records);
        const fuzz::Template maps = fuzz::MakeTemplate(work.File("t2"), true);
        std::string pages;
        for (std::int32_t p : maps.map_pages) {
            const char* page = reinterpret_cast<const char*>(
                fuzz::PageAt(const_cast<std::string&>(maps.image), maps.page_size, p));
            // Four bytes from the start of the page, then 512 data bytes: the order in which the
            // page map target consumes its input for each map page.
            pages.append(page, 4);
            pages.append(page + 32, 512);
        }
        Seed(dir, "page_map", "maps", pages);
    }

    Seed(dir, "password_header", "question", PasswordSeed("secret", "Name of the first pet?", "cat"));
    Seed(dir, "password_header", "no_question", PasswordSeed("secret", "", ""));
    // A 32-character password and a 100-character question sit right at the sizes past which the
    // password header target traps.
    Seed(dir, "password_header", "longest", PasswordSeed(std::string(32, 'p'), std::string(100, 'q'), "a"));

    TJournalRecord record;
    record.PageNo = 3;
    record.PageSize = compact.page_size;
    record.VolumeHeaderCrc = 0x12345678u;
    // Encode gives a record the journal target must decode and encode back to the same bytes.
    record.Image.assign(static_cast<std::size_t>(compact.page_size), std::byte{0x5A});
    const std::vector<std::byte> journal = record.Encode();
    Seed(dir, "page_journal", "record", std::string(reinterpret_cast<const char*>(journal.data()), journal.size()));
}

}  // namespace

// Exits with 2 on a wrong argument count, 1 when Run throws a std::exception, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_storage_seeds DIR\n");
        return 2;
    }
    try {
        Run(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_storage_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
