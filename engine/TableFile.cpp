/*
 * Reads and writes table files at 64-bit positions over a file store whose seek and transfer calls
 * take 32-bit values, and reads the headers at the start of T.dat. Every read and write is checked
 * against kMaxTableFileSize first, so the narrowing casts never see a larger value.
 * ReadTableHeaders lets DetectTableVersion choose between the two stored version fields by trying
 * each candidate through ReadLayout and ValidateTableHeaders, then reads the headers again in the
 * chosen layout and raises for anything damaged, newer or unsupported. Only WriteAt, SetSize and
 * WriteTableHeaders change a file.
 */
#include "engine/TableFile.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/Exception.h"
#include "engine/RecordSlots.h"

namespace kelo {
namespace {

constexpr const char* kSupportAddress = "support@kelotable.org";

// The table and field headers in the layout of version, or nothing when they cannot be read
// within the file.
bool ReadLayout(TableFile& dat, std::int64_t file_size, double version, TableHeaders& out) {
    const HeaderLayout layout = LayoutOfVersion(version);
    const auto table_size = static_cast<std::int64_t>(TableHeaderType::SizeOf(layout));
    if (file_size < table_size) return false;
    std::vector<std::byte> bytes(static_cast<std::size_t>(table_size));
    dat.ReadAt(0, bytes.data(), table_size);
    out.table = TableHeaderType::DecodeFrom(bytes, layout);
    const auto field_size = static_cast<std::int64_t>(FieldHeaderType::SizeOf(layout));
    const std::int64_t count = out.table.fieldCount;
    // fieldCount is a 32-bit value held in 64 bits, so count * field_size cannot overflow; a
    // negative count is refused before it could size the buffer.
    if (count < 0 || table_size + count * field_size > file_size) return false;
    bytes.resize(static_cast<std::size_t>(count * field_size));
    dat.ReadAt(table_size, bytes.data(), count * field_size);
    out.fields.clear();
    out.fields.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        out.fields.push_back(FieldHeaderType::DecodeFrom(std::span(bytes).subspan(static_cast<std::size_t>(i * field_size)), layout));
    return true;
}

}  // namespace

// An end exactly equal to kMaxTableFileSize is allowed; one byte more raises.
void CheckTableFileLimit(std::int64_t end, const std::string& file_name) {
    if (end > kMaxTableFileSize)
        throw Exception("Error in TKeloDataManager - file \"" + file_name + "\" would grow to " + std::to_string(end) +
                        " bytes, past the limit of " + std::to_string(kMaxTableFileSize) + " bytes");
}

void TableFile::ReadAt(std::int64_t position, void* buffer, std::int64_t count) {
    // A range past the limit raises the same message as a short read, which keeps the 32-bit casts
    // of position and count below from truncating.
    if (position + count > kMaxTableFileSize) throw Exception("TAbstractFile.ReadBuffer - Stream read error");
    FFile->Seek(static_cast<std::int32_t>(position), kSeekFromBeginning);
    FFile->ReadBuffer(buffer, static_cast<std::int32_t>(count));
}

void TableFile::WriteAt(std::int64_t position, const void* buffer, std::int64_t count) {
    // The limit is checked before Seek and WriteBuffer, so a write that would pass it leaves the
    // file untouched.
    CheckTableFileLimit(position + count, FFile->FileName());
    FFile->Seek(static_cast<std::int32_t>(position), kSeekFromBeginning);
    FFile->WriteBuffer(buffer, static_cast<std::int32_t>(count));
}

// A size past the limit raises before the file store is asked to resize.
void TableFile::SetSize(std::int64_t size) {
    CheckTableFileLimit(size, FFile->FileName());
    FFile->SetSize(static_cast<std::int32_t>(size));
}

TableHeaders ReadTableHeaders(TableFile& dat, const std::string& table_name) {
    const std::int64_t file_size = dat.Size();
    // The buffer is capped at the file's size, so a file shorter than a current table header still
    // gives DetectTableVersion what there is to read.
    std::vector<std::byte> head(static_cast<std::size_t>(std::min<std::int64_t>(file_size, TableHeaderType::kCurrentSize)));
    dat.ReadAt(0, head.data(), static_cast<std::int64_t>(head.size()));
    // A candidate version fits only when its headers lie within the file, pass
    // ValidateTableHeaders and leave room for recordCount whole slots after them; an Exception
    // from any step counts as a misfit.
    const auto fits = [&](double version) {
        TableHeaders candidate;
        try {
            if (!ReadLayout(dat, file_size, version, candidate)) return false;
            ValidateTableHeaders(candidate, table_name, file_size);
        } catch (const Exception&) {
            return false;
        }
        const RecordGeometry g = RecordGeometry::Compute(candidate.fields, version);
        return candidate.HeaderSize() + std::int64_t{candidate.table.recordCount} * g.recInfoBufferSize <= file_size;
    };
    const double detected = DetectTableVersion(head, file_size, fits);

    TableHeaders headers;
    const HeaderLayout layout = LayoutOfVersion(detected);
    // Raised before ReadLayout so that a file too short for the chosen layout's table header gives
    // the plain read error.
    if (file_size < static_cast<std::int64_t>(TableHeaderType::SizeOf(layout)))
        throw Exception("TAbstractFile.ReadBuffer - Stream read error");
    // The table header was read before ReadLayout could fail, so headers.table.fieldCount already
    // holds the stored count named in the message.
    if (!ReadLayout(dat, file_size, detected, headers))
        throw Exception("Error opening table \"" + table_name + "\" - damaged header: field count " +
                        std::to_string(headers.table.fieldCount) + " does not fit the file");
    // The stored version, read again in the detected layout, is the table's.
    const double version = headers.table.version;
    // Written as a negation so that a stored NaN is refused along with every version below 1.
    if (!(version >= 1)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.15g", version);
        throw Exception(std::string("Error opening table - invalid version = ") + text);
    }
    if (version > kCurrentVersion)
        throw Exception("Error in TKeloDataManager.OpenTable - Invalid db engine version in file " + table_name +
                        ".dat" + " (version = " + FormatFixed(version, 2) +
                        ", internalCurrentVersion = " + FormatFixed(kCurrentVersion, 2) + ") !");
    // A version that belongs to the other layout means the detected layout was wrong, so the
    // headers read in it cannot be trusted.
    if (LayoutOfVersion(version) != layout)
        throw Exception("Error opening table \"" + table_name + "\" - damaged header: version " +
                        FormatFixed(version, 3) + " does not match its layout");
    // Validated again here because a provisional or old version may have been chosen without going
    // through fits.
    ValidateTableHeaders(headers, table_name, file_size);
    // A table without a stored sequence name is given "id".
    if (headers.table.sequenceName.empty()) headers.table.sequenceName = "id";
    const bool uses_blobs = std::any_of(headers.fields.begin(), headers.fields.end(),
                                        [](const FieldHeaderType& f) { return IsBlobFieldType(f.type); });
    // Tables with any BLOB field and a version in this range are refused instead of read.
    if (uses_blobs && version >= 1.249 && version < 2.199)
        throw Exception(std::string("Unsupported table format. Contact us at ") + kSupportAddress +
                        " to convert this table to a new format.");
    return headers;
}

// The headers are written at offset 0 in one WriteAt, so the size limit is checked once for the
// whole header.
void WriteTableHeaders(TableFile& dat, const TableHeaders& headers) {
    const std::vector<std::byte> bytes = headers.Encode();
    dat.WriteAt(0, bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

}  // namespace kelo
