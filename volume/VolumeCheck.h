// The integrity checker of a volume: reads everything once, read only, and reports each problem
// as a readable line. It never throws on damage: what it cannot read is itself a problem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct VolumeCheckReport {
    std::vector<std::string> Problems;  // empty = clean
    // Pages marked in use that belong to nothing: wasted space, no damage. Problems holds one
    // line that sums them up.
    std::vector<std::int32_t> LeakedPages;
    std::int64_t LeakedBytes = 0;
    std::int32_t PagesChecked = 0;
    std::int32_t FilesChecked = 0;
    std::int32_t FoldersChecked = 0;
    bool Clean() const { return Problems.empty(); }
};

// Checks the volume file: header, every page's checksum and type, PFS / GAM / SGAM agreement
// with the pages referenced by the directory and the page maps, no page used twice, no
// referenced page marked free, a sane folder tree. An encrypted volume needs its password to
// check directory and file pages (a wrong one is reported, not raised). A volume that another
// opener writes is not checked: VolumeInUse is raised.
VolumeCheckReport CheckVolume(const std::string& file_name, std::string_view password);

}  // namespace kelo
