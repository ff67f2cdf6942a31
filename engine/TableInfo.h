// What a table's files say about it, read without opening the table: the headers of T.dat, the
// index headers of T.idx and the BLOB file header of T.bif. For listing tools; nothing is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/RecordSlots.h"
#include "engine/TableFormat.h"
#include "filestore/AbstractFile.h"

namespace kelo {

struct TableInfo {
    TableHeaders headers;
    RecordGeometry geometry;
    // The stored index headers; none when T.idx is missing or cannot be read (indexDamage says why).
    std::vector<IndexHeaderType> indexes;
    std::string indexDamage;
    // The BLOB file header of a table with BLOB fields; blobDamage says why it is missing.
    std::optional<BLOBIndexFileHeaderType> blobHeader;
    std::string blobDamage;
};

// Raises (the messages of opening a table) when T.dat is missing or its headers are damaged.
TableInfo ReadTableInfo(TAbstractPlainFileSystem& files, const std::string& table_name);

}  // namespace kelo
