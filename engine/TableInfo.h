// What a table's files say about it, read without opening the table: the headers of T.dat, the
// index headers of T.idx and the BLOB file header of T.bif. For listing tools; nothing is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/BlobStore.h"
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
    // What the BLOB index holds: values with bytes, free runs of T.bdf and their blocks.
    std::int32_t blobValues = 0;
    std::int32_t blobFreeRuns = 0;
    std::int64_t blobFreeBlocks = 0;
};

// Raises (the messages of opening a table) when T.dat is missing or its headers are damaged.
TableInfo ReadTableInfo(TAbstractPlainFileSystem& files, const std::string& table_name);

// Checks the BLOB files of a table with BLOB fields: T.bif decodes as a sound index (its damage
// is one problem), every run lies inside T.bdf, and every value reads back to its stated size and
// checksum. Values of an encrypted table are only counted as skipped without its password.
// uncounted_records BLOB records past the table's end are expected (left by a write killed
// before its header). Raises when T.dat is missing or damaged; nothing is written.
BlobCheckReport CheckTableBlobs(TAbstractPlainFileSystem& files, const std::string& table_name,
                                const std::string& password, std::int32_t uncounted_records = 0);

}  // namespace kelo
