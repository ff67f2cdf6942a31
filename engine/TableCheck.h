// Checks one table read only: its headers, every record slot (an encrypted table's checksums with
// its password), the identifiers and texts the slots hold, every index (a permutation of the
// records, in order under the engine's collation, unique indexes without two equal keys) and the
// BLOB files. Builds on the data manager, opened read only, and the BLOB check; nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filestore/AbstractFile.h"

namespace kelo {

struct TableCheckReport {
    // One line per finding, without the table's name.
    std::vector<std::string> Problems;  // damage, or a check that could not run
    std::vector<std::string> Leaks;     // space the table holds but does not use
    std::int32_t RecordsChecked = 0;
    std::int32_t IndexesChecked = 0;
    std::int32_t BlobValuesChecked = 0;
    // An encrypted table checked without a password: headers and BLOB runs only.
    bool RecordsSkipped = false;

    bool Clean() const { return Problems.empty() && Leaks.empty(); }
};

// Findings of one kind beyond this many are summed up in one line.
constexpr std::size_t kMaxFindingsOfAKind = 50;

// password: the table's, used only when the table is encrypted; without one its records and
// values are not read (RecordsSkipped), a wrong one is a problem.
TableCheckReport CheckTable(TAbstractPlainFileSystem& files, const std::string& table_name,
                            const std::string& password);

}  // namespace kelo
