// The table and field headers at the start of T.dat, in either layout. Headers that read are
// written again in their layout over the same file and must read back as the same headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "engine/TableFile.h"
#include "fuzz/FuzzTable.h"

namespace {

bool Same(const kelo::TableHeaders& a, const kelo::TableHeaders& b) {
    const kelo::TableHeaderType &x = a.table, &y = b.table;
    if (x.sequenceValue != y.sequenceValue || x.sequenceName != y.sequenceName || x.fieldCount != y.fieldCount ||
        x.recordCount != y.recordCount || x.version != y.version || x.ShowAutoInc != y.ShowAutoInc ||
        x.blobCompressed != y.blobCompressed || x.cipherUsed != y.cipherUsed || x.state != y.state ||
        a.fields.size() != b.fields.size())
        return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].name != b.fields[i].name || a.fields[i].type != b.fields[i].type ||
            a.fields[i].size != b.fields[i].size || a.fields[i].required != b.fields[i].required)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelo;
    const auto files = fuzz::TableFromInput(data, size);
    TableHeaders headers;
    try {
        TableFile dat(files->OpenFile("T.dat", false, false, true));
        headers = ReadTableHeaders(dat, "T");
    } catch (const Exception&) {
        return 0;
    }
    const std::vector<std::byte> encoded = headers.Encode();
    std::string image(reinterpret_cast<const char*>(data), size);
    image = image.substr(0, image.find(fuzz::kIndexMarker));
    if (encoded.size() > image.size()) std::abort();  // the headers were read from the file
    image.replace(0, encoded.size(), reinterpret_cast<const char*>(encoded.data()), encoded.size());
    WriteFileBytes(*files, "T.dat", image);
    TableFile again(files->OpenFile("T.dat", false, false, true));
    if (!Same(headers, ReadTableHeaders(again, "T"))) std::abort();
    return 0;
}
