/*
 * Checks a volume read only and collects every finding in a VolumeCheckReport instead of stopping
 * at the first one. CheckVolume runs a Checker whose Run builds the page file manager, then the
 * free-space manager, then the directory manager, and each step needs the one before it. A
 * per-page owner table, owners_, is filled in a fixed order: the header, the free-space map pages,
 * the directory pages, then each file's map and data pages. A second claim on a page is reported
 * as double use. Once the directory has been read, pages that are marked in use but that no one
 * claimed are listed as leaked, and free extents are checked against their page bits.
 */
#include "volume/VolumeCheck.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "crypto/PasswordHeader.h"
#include "volume/DIRManager.h"
#include "volume/FreeSpaceManager.h"
#include "volume/KSFSFile.h"
#include "volume/KSingleFileSystem.h"
#include "volume/PageFileManager.h"

namespace kelo {

namespace {

// Read access with write sharing denied; per the header, a volume another opener writes then fails
// to open and Run passes VolumeInUse on.
constexpr std::uint32_t kReadOnlyShared = fmOpenRead | fmShareDenyWrite;

// Who a page belongs to: a directory record number (its maps and data), or one of these.
constexpr std::int32_t kNobody = -1, kVolumeHeader = -2, kSystemPage = -3, kDirectoryPage = -4;

// Turns a LastError code of the page file manager into the end of a sentence that starts "what
// (page N)". Unknown codes keep their number.
std::string PageError(std::int32_t code) {
    switch (code) {
        case kShortHeaderRead:
        case kShortDataRead: return "cannot be read (the file ends early)";
        case kChecksumMismatch: return "is damaged (checksum mismatch)";
        case kInvalidPageNo: return "has an invalid page number";
        default: return "cannot be read (code " + std::to_string(code) + ")";
    }
}

// Holds the state of one check and is used for a single Run. file_name_ and report_ are
// references, so the caller must keep both alive; CheckVolume does, for the length of the call.
class Checker {
public:
    Checker(const std::string& file_name, std::string_view password, VolumeCheckReport& report)
        : file_name_(file_name), password_(password), report_(report) {}

    // Each later stage uses what the earlier one built, so a failure returns early instead of
    // checking with missing managers.
    void Run() {
        try {
            pfm_ = std::make_unique<TPageFileManager>(file_name_, kReadOnlyShared, password_, "", "", false, kMinPageSize, 1, -1);
        } catch (const VolumeInUse&) {
            throw;  // nothing is known about the volume yet
        } catch (const std::exception& e) {
            // An open failure leaves this as the only problem, since no header is known.
            Problem(std::string("the volume cannot be opened: ") + e.what());
            return;
        }
        const TSingleFileHeader& h = pfm_->Header();
        // A non-empty ChainFault is reported but the check goes on with what the header gives.
        if (!pfm_->File().ChainFault().empty()) Problem("the byte file is not whole: " + pfm_->File().ChainFault());
        total_ = h.TOTALPageCount;
        data_size_ = pfm_->GetPageDataSize();
        // One slot per page, all kNobody at first. Slot 0 is the header, which no file can claim.
        owners_.assign(static_cast<std::size_t>(total_), kNobody);
        owners_[0] = kVolumeHeader;
        if (total_ <= 1) return;  // a new volume: nothing but the header

        try {
            fsm_ = std::make_unique<TFreeSpaceManager>(*pfm_);
        } catch (const std::exception& e) {
            Problem(std::string("the free-space maps cannot be read: ") + e.what());
        }
        if (!fsm_) return;  // without the maps no file can be placed
        // System pages are claimed before the directory and the files, so a file page that names
        // one of them is caught as a collision.
        ClaimSystemPages();

        // A plain volume (EncMethod 0) needs no key; otherwise the password must decode the volume
        // key.
        const bool key_ok = h.EncMethod == 0 || KeyOpens(h);
        if (!key_ok) {
            Problem("the password is missing or wrong: directory and files were not checked");
        } else {
            CheckDirectory();
        }
        // Leak detection needs every file's pages claimed first. Without a read directory, every
        // file page would look leaked.
        if (dir_ && key_ok) CheckAllocation();
    }

private:
    // An empty password fails without trying to decode. The decoded key is wiped whether or not
    // decoding succeeded.
    bool KeyOpens(const TSingleFileHeader& h) {
        std::string key;
        const bool ok = !password_.empty() && DecodeVolumeKey(h.PasswordHeader, password_, key);
        SecureWipe(key);
        return ok;
    }

    void Problem(std::string text) { report_.Problems.push_back(std::move(text)); }

    // Negative owners name structures; any record number of zero or more is shown as a file path,
    // which needs dir_ to exist.
    std::string Describe(std::int32_t owner) const {
        switch (owner) {
            case kVolumeHeader: return "the volume header";
            case kSystemPage: return "a free-space map page";
            case kDirectoryPage: return "the directory";
            default: return "file " + Path(owner);
        }
    }

    std::string Path(std::int32_t item_no) const {
        std::string quoted = "\"";
        quoted += dir_->GetFullFilePath(item_no);
        quoted += '"';
        return quoted;
    }

    // Records that page_no belongs to owner; false (with a problem) when it cannot.
    bool Claim(std::int32_t page_no, std::int32_t owner, const std::string& what) {
        // Valid pages are 1 to total_-1. With total_ 100, pages 0 and 100 are both outside,
        // because page 0 is the header.
        if (page_no < 1 || page_no >= total_) {
            Problem(what + " names page " + std::to_string(page_no) + ", outside the volume");
            return false;
        }
        std::int32_t& slot = owners_[static_cast<std::size_t>(page_no)];
        // The first claimant keeps the page. A false return tells the caller not to read the page
        // again under the second owner.
        if (slot != kNobody) {
            Problem("page " + std::to_string(page_no) + " is used twice: by " + Describe(slot) + " and by " + what);
            return false;
        }
        slot = owner;
        // Free-space map pages are not checked against their own free bits.
        if (owner != kSystemPage && fsm_->IsPageFree(page_no))
            Problem("page " + std::to_string(page_no) + " of " + what + " is marked free");
        return true;
    }

    // Reads a page as stored (checksum verified, nothing deciphered) and checks its type.
    bool ReadChecked(TFFPage& page, std::int32_t page_no, std::int32_t size, PageType type, const std::string& what) {
        // Counted before the read, so pages that fail to read still count as checked.
        ++report_.PagesChecked;
        if (!pfm_->ReadPage(page, page_no, size, "", true)) {
            Problem(what + " (page " + std::to_string(page_no) + ") " + PageError(pfm_->LastError()));
            return false;
        }
        if (page.Header.PageType != static_cast<std::uint8_t>(type)) {
            Problem(what + " (page " + std::to_string(page_no) + ") has page type " +
                    std::to_string(page.Header.PageType) + ", expected " + std::to_string(static_cast<int>(type)));
            return false;
        }
        return true;
    }

    // Claims every PFS page and, for each GAM page g, the SGAM page at g+1. Each successful claim
    // counts as one checked page.
    void ClaimSystemPages() {
        // The free-space manager of a read-only volume takes a bitmap page lost with a part of the
        // byte file as all in use; that loss is a problem here.
        const std::int64_t file_pages = pfm_->File().Size() / pfm_->Header().PageSize;
        const auto claim = [&](std::int32_t p, const std::string& what) {
            if (Claim(p, kSystemPage, what)) ++report_.PagesChecked;
            if (p >= file_pages) Problem(what + " (page " + std::to_string(p) + ") lies past the end of the byte file");
        };
        for (std::int32_t p : fsm_->GetPFSPageMap()) claim(p, "a PFS page");
        for (std::int32_t g : fsm_->GetGAMPageMap()) {
            claim(g, "a GAM page");
            claim(g + 1, "an SGAM page");
        }
    }

    void CheckDirectory() {
        try {
            dir_ = std::make_unique<TDIRManager>(*pfm_, *fsm_);
        } catch (const std::exception& e) {
            Problem(std::string("the directory cannot be read: ") + e.what());
            return;
        }
        // Directory pages are claimed before any file, so a file page inside the directory is
        // reported as used twice.
        for (std::int32_t p : dir_->GetDIRPageMap()) {
            if (Claim(p, kDirectoryPage, "the directory")) ++report_.PagesChecked;
        }
        // Keyed by parent and upper-cased name, so names that differ only in case collide. The
        // value is the first record with that name.
        std::map<std::pair<std::int32_t, std::string>, std::int32_t> names;
        const TDIRArray& items = dir_->DIR();
        for (std::int32_t i = 0; i < dir_->ItemCount(); ++i) {
            const TDirectoryElement& e = items.Item(i);
            // A replacement in progress is no file: its pages count as leaked until the next
            // writable open deletes it (or drops it when its content already took its place).
            if (e.IsDeleted || IsReplacementRecord(e)) continue;
            // emplace keeps the first record, and the duplicate is reported against it.
            auto [it, fresh] = names.emplace(std::make_pair(e.ParentID, UpperCase(e.FileName)), i);
            if (!fresh) Problem(Path(i) + " and " + Path(it->second) + " have the same name in one folder");
            if (const std::string why = NameProblem(e.FileName); !why.empty())
                Problem(Path(i) + " has an invalid name: " + why);
            if (items.IsInSubtree(e.ParentID, i)) Problem(Path(i) + " lies inside itself (its folders form a cycle)");
            if (e.IsFolder) {
                ++report_.FoldersChecked;
                // The pages of such a folder are never claimed, so any of them marked in use also
                // shows up as leaked.
                if (e.FirstMapPageNo != -1) Problem("folder " + Path(i) + " claims pages");
            } else {
                ++report_.FilesChecked;
                CheckFile(i, e);
            }
        }
    }

    void CheckFile(std::int32_t item_no, const TDirectoryElement& e) {
        const std::string name = "file " + Path(item_no);
        if (e.FileSize < 0) {
            Problem(name + " has a negative size");
            return;
        }
        // Ceiling division: with a data size of 4064 bytes, 20000 bytes need (20000+4063)/4064 = 5
        // pages, and 0 bytes need 0.
        const std::int64_t pages = (e.FileSize + data_size_ - 1) / data_size_;
        if (e.FirstMapPageNo == -1) {
            if (pages > 0) Problem(name + " has " + std::to_string(e.FileSize) + " bytes but no pages");
            return;
        }
        // Rejecting a size this large bounds the map loop before any page is read.
        if (pages >= total_) {
            Problem(name + " is larger than the volume (" + std::to_string(e.FileSize) + " bytes)");
            return;
        }
        // Each map entry is a 4-byte little-endian page number, so a 4064-byte data area holds
        // 1016 entries.
        const std::int32_t per_map = data_size_ / 4;
        // A file's own EncMethod overrides the volume's when it is non-zero.
        const std::uint8_t enc_type = e.EncMethod != 0 ? e.EncMethod : pfm_->Header().EncMethod;
        // A file with a map page but no data still has one map page to claim. With 1016 entries
        // per map, 5 pages need 1 map and 1017 need 2.
        const std::int64_t maps = pages == 0 ? 1 : (pages + per_map - 1) / per_map;
        TFFPage map, data;
        pfm_->AllocPageBuffer(map);
        pfm_->AllocPageBuffer(data);
        std::int32_t map_no = e.FirstMapPageNo;
        std::int64_t taken = 0;
        for (std::int64_t m = 0; m < maps; ++m) {
            const std::string map_what = name + " map page " + std::to_string(m);
            // The check stops at the first bad map page, because its entries and its next link
            // cannot be trusted.
            if (!Claim(map_no, item_no, map_what)) return;
            if (!ReadChecked(map, map_no, -1, PageType::PageMap, map_what)) return;
            // Only the last map is partly used: 1017 pages are read as 1016 entries, then 1.
            const std::int64_t here = std::min<std::int64_t>(per_map, pages - taken);
            for (std::int64_t j = 0; j < here; ++j, ++taken) {
                const std::int32_t page_no = LoadLE<std::int32_t>(map.Data.data() + 4 * j);
                const std::string what = name + " data page " + std::to_string(taken);
                // Tested before Claim, so the problem names the map page instead of reporting a
                // double use.
                if (fsm_->IsSystemPage(page_no)) {
                    Problem(what + " names free-space map page " + std::to_string(page_no));
                    continue;
                }
                // Short-circuit order: a page is read only when its claim succeeds, and its
                // encipherment is checked only when the read and the type check pass.
                if (Claim(page_no, item_no, what) && ReadChecked(data, page_no, -1, PageType::FileData, what) &&
                    !IsFileDataPage(data, enc_type))
                    Problem(what + " (page " + std::to_string(page_no) + ") is not enciphered as its file is");
            }
            // The next link is followed only while more map pages are expected. A chain that runs
            // longer than the size needs is not followed.
            if (m + 1 < maps) {
                map_no = map.Header.NextPageNo;
                if (map_no == -1) {
                    Problem(name + ": its map chain ends after " + std::to_string(m + 1) + " of " +
                            std::to_string(maps) + " pages");
                    return;
                }
            }
        }
    }

    // Starts at page 1, since the header has no free bit here. An in-use page with no owner is
    // leaked.
    void CheckAllocation() {
        for (std::int32_t p = 1; p < total_; ++p) {
            if (owners_[static_cast<std::size_t>(p)] == kNobody && !fsm_->IsPageFree(p))
                report_.LeakedPages.push_back(p);
        }
        const std::size_t leaked = report_.LeakedPages.size();
        // Whole pages are counted, headers included: 3 leaked pages of 4096 bytes give 12288
        // bytes.
        report_.LeakedBytes = static_cast<std::int64_t>(leaked) * pfm_->Header().PageSize;
        if (leaked == 1)
            Problem("1 page (" + std::to_string(report_.LeakedBytes) +
                    " bytes) is marked in use but belongs to nothing (leaked)");
        else if (leaked > 1)
            Problem(std::to_string(leaked) + " pages (" + std::to_string(report_.LeakedBytes) +
                    " bytes) are marked in use but belong to nothing (leaked)");
        // Extent k covers pages 1+k*e to k*e+e. With e of 8, extent 0 is pages 1 to 8 and extent 2
        // is pages 17 to 24.
        const std::int32_t e = fsm_->ExtentPageCount();
        for (std::int32_t k = 0; k < fsm_->ExtentCount(); ++k) {
            if (fsm_->IsExtentFree(k) && fsm_->IsExtentMixed(k))
                Problem("extent " + std::to_string(k) + " is marked both free and mixed");
            if (!fsm_->IsExtentFree(k)) continue;
            for (std::int32_t r = 0; r < e; ++r) {
                const std::int32_t p = 1 + k * e + r;
                // Pages of the last extent beyond total_ are skipped. The break limits the report
                // to one problem per extent.
                if (p < total_ && !fsm_->IsPageFree(p)) {
                    Problem("extent " + std::to_string(k) + " is marked free but page " + std::to_string(p) +
                            " is in use");
                    break;
                }
            }
        }
    }

    const std::string& file_name_;
    std::string_view password_;
    VolumeCheckReport& report_;
    std::unique_ptr<TPageFileManager> pfm_;
    std::unique_ptr<TFreeSpaceManager> fsm_;
    std::unique_ptr<TDIRManager> dir_;
    // The owner of each page, by page number: a directory record number, or one of the negative
    // constants above.
    std::vector<std::int32_t> owners_;
    std::int32_t total_ = 0;
    // Bytes of file data per page, taken from the page file manager once the volume is open.
    std::int32_t data_size_ = 0;
};

}  // namespace

// The report is returned even when checking stopped early, so problems found before an exception
// still reach the caller.
VolumeCheckReport CheckVolume(const std::string& file_name, std::string_view password) {
    VolumeCheckReport report;
    try {
        Checker(file_name, password, report).Run();
    } catch (const std::exception& e) {
        report.Problems.push_back(std::string("checking stopped: ") + e.what());
    }
    return report;
}

}  // namespace kelo
