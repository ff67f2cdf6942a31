#include "volume/KSingleFileSystem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/AnsiText.h"
#include "base/ByteOrder.h"
#include "base/Exception.h"
#include "crypto/Checksum.h"
#include "crypto/PasswordHeader.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/PosixFile.h"
#include "volume/PartHeader.h"

namespace kelo {

namespace {

constexpr std::uint8_t kFileDataPageType = static_cast<std::uint8_t>(PageType::FileData);
constexpr std::uint8_t kMapPageType = static_cast<std::uint8_t>(PageType::PageMap);
constexpr std::int32_t kDefaultPageSize = 4096;
constexpr std::int32_t kDefaultExtentPageCount = 8;
constexpr const char* kLineBreak = "\r\n";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Whether password opens the volume whose page file manager was opened with it. The key check of
// the password header is only 16 bits wide, so when a directory page exists it is deciphered too
// and must hold plausible records. A page that cannot be read proves nothing either way: the
// directory loader reports such damage with its own message.
bool PasswordOpensVolume(TPageFileManager& pfm, std::string_view password) {
    const TSingleFileHeader& h = pfm.Header();
    if (h.EncMethod == 0) return true;
    std::string key;
    const bool key_ok = DecodeVolumeKey(h.PasswordHeader, password, key);
    SecureWipe(key);
    if (!key_ok) return false;
    const std::int32_t per_page = pfm.GetPageDataSize() / static_cast<std::int32_t>(TDirectoryElement::kSize);
    const std::int32_t count = std::min(h.DIRElementsCount, per_page);
    if (h.DIRPageCount <= 0 || count <= 0) return true;
    TFFPage page;
    pfm.AllocPageBuffer(page);
    if (!pfm.ReadPage(page, h.DIRFirstPageNo, per_page * static_cast<std::int32_t>(TDirectoryElement::kSize), "",
                      false))
        return true;
    const std::span<const std::byte> data(page.Data);
    for (std::int32_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i) * TDirectoryElement::kSize;
        // A record deciphered with the right key always passes; one deciphered with a wrong key
        // fails with near certainty (three flag bytes alone pass one time in ~2 million).
        if (!IsPlausibleRecord(TDirectoryElement::DecodeFrom(data.subspan(at).first<TDirectoryElement::kSize>()),
                               h.DIRElementsCount))
            return false;
    }
    return true;
}

// stem itself (when first < 0), else stem followed by first, first + 1, ...: the first name that
// no directory entry holds.
std::string UnusedName(const std::string& stem, std::int32_t first) {
    for (std::int32_t n = first;; ++n) {
        std::string name = n < 0 ? stem : stem + std::to_string(n);
        if (!DiskFileExists(name)) return name;
    }
}

// A rebuild writes the new volume under the real file's name followed by this (and a number when
// that name is taken).
constexpr const char* kRebuildSuffix = "_new";
// How many numbered names after it the next writable opening looks at for leftovers.
constexpr std::int32_t kLeftoverNames = 64;

void CreatePrivateFile(const std::string& name) {
    PosixFile::Open(name, {FileAccess::ReadWrite, FileShare::DenyNone}, FileCreation::CreatePrivate);
}

// Deletes a volume a rebuild made, also when it is no whole chain yet.
void DiscardRebuilt(const std::string& name) {
    if (!DeleteKSFSFile(name) && DiskFileExists(name)) DeleteDiskFile(name);
    TPageJournal::DeleteFor(name);
}

// The files of the volume name, part 0 first; name alone when the chain does not open.
std::vector<std::string> PartNames(const std::string& name) {
    TKSFSHugeFile file(name, true, false, false, -1);
    std::vector<std::string> names;
    try {
        if (file.Open(false, false))
            for (std::size_t i = 0; i < file.PartCount(); ++i) names.push_back(file.PartFile(i).FileName());
    } catch (const std::exception&) {
        names.clear();
    }
    if (names.empty()) names.push_back(name);
    return names;
}

// Writes the program in front of old_volume, then the volume plain_volume, into the new private
// file target.
void PutBehindStub(TKSFSHugeFile& old_volume, const std::string& plain_volume, const std::string& target) {
    TKSFSDiskFile out(target, false, false);
    out.SetCreatePrivate(true);
    if (!out.Open(true)) throw Exception("TKSingleFileSystem.Repair - Cannot create file " + Quoted(target));
    TKSFSAbstractFile& first = old_volume.PartFile(0);
    const std::int64_t position = first.GetPosition();
    first.SetPosition(0);
    out.CopyFrom(first, old_volume.StubSize());
    first.SetPosition(position);
    TKSFSHugeFile volume(plain_volume, true, false, false, -1);
    if (!volume.Open(false, false))
        throw Exception("TKSingleFileSystem.Repair - Cannot open file " + Quoted(plain_volume));
    volume.SaveToStream(out);
    out.FlushBuffers();
}

// Whether the file starts as a part of a volume does, or is a volume behind a program.
bool StartsAsVolume(const std::string& name) {
    try {
        char head[PartHeader::kSignature.size()] = {};
        const auto file = PosixFile::Open(name, {}, FileCreation::OpenPrivate);
        if (file->ReadAt(0, head, sizeof head) == sizeof head &&
            std::string_view(head, sizeof head) == PartHeader::kSignature)
            return true;
    } catch (const std::exception&) {
        return false;
    }
    return IsKSFSFile(name);
}

// A rebuild killed before its swap leaves its new volume (with its later parts and its journal)
// under the rebuild names: private files of the volume's owner that may hold the plain text of
// an encrypted volume. Anything else under those names is the user's and stays.
void RemoveRebuildLeftovers(const std::string& real_name) {
    const std::optional<DiskFileInfo> volume = GetDiskFileInfo(real_name);
    if (!volume) return;
    const std::string stem = real_name + kRebuildSuffix;
    for (std::int32_t n = -1; n < kLeftoverNames; ++n) {
        const std::string name = n < 0 ? stem : stem + std::to_string(n);
        const std::optional<DiskFileInfo> info = GetDiskFileInfo(name);
        if (!info || !IsRegularDiskFile(name) || info->owner != volume->owner || info->mode != 0600 ||
            !StartsAsVolume(name))
            continue;
        DeleteDiskFile(name);
        TPageJournal::DeleteFor(name);
    }
}

// Temporary files of a replacement in progress (BeginFileReplace): hidden system files whose
// names start with this text, in the folder of the file they replace.
constexpr std::string_view kReplacePrefix = "~kelo-put-";
constexpr std::uint32_t kReplaceAttributes = faHidden | faSysFile;

bool IsReplacementName(std::string_view name, std::uint32_t attributes) {
    return (attributes & kReplaceAttributes) == kReplaceAttributes && name.size() >= kReplacePrefix.size() &&
           SameText(name.substr(0, kReplacePrefix.size()), kReplacePrefix);
}

// Why a byte file does not hold every page the volume uses.
std::string LostPartText(TPageFileManager& pfm) {
    TKSFSHugeFile& file = pfm.File();
    const std::string fault =
        file.ChainFault().empty()
            ? "part \"" + ExtractFileName(file.PartFile(file.PartCount() - 1).FileName()) + "\" is cut short"
            : file.ChainFault();
    return fault + ": pages from " + std::to_string(file.Size() / pfm.Header().PageSize) + " on are lost";
}

// Whether target names the same disk file as one of the part files of volume.
bool IsPartOf(const std::string& target, TKSFSHugeFile& volume) {
    for (std::size_t i = 0; i < volume.PartCount(); ++i)
        if (SameDiskFile(target, volume.PartFile(i).FileName())) return true;
    return false;
}

constexpr const char* kLostAndFound = "lost+found";

// Whether the parent of e is neither the root nor a live folder.
bool LostParent(const TDIRArray& dir, const TDirectoryElement& e) {
    const std::int32_t parent = e.ParentID;
    return parent < -1 || parent >= dir.GetItemCount() ||
           (parent >= 0 && (dir.Item(parent).IsDeleted || !dir.Item(parent).IsFolder));
}

// Whether record item_no cannot keep its place: a name that breaks the naming rules, a parent that
// is no live folder, or a place inside itself.
bool Misplaced(const TDIRArray& dir, std::int32_t item_no) {
    const TDirectoryElement& e = dir.Item(item_no);
    return !NameProblem(e.FileName).empty() || LostParent(dir, e) || dir.IsInSubtree(e.ParentID, item_no);
}

// Where record item_no goes in a rebuilt volume: its path, with each name that breaks the naming
// rules replaced by "record N" (N its record number), a folder cycle cut where it repeats, and
// what hangs below a lost folder N placed in "\lost+found\folder N".
std::string RebuiltPath(const TDIRArray& dir, std::int32_t item_no) {
    std::vector<std::string> names;
    std::vector<bool> seen(static_cast<std::size_t>(dir.GetItemCount()));
    for (std::int32_t n = item_no; n >= 0 && !seen[static_cast<std::size_t>(n)];) {
        seen[static_cast<std::size_t>(n)] = true;
        const TDirectoryElement& e = dir.Item(n);
        names.push_back(NameProblem(e.FileName).empty() ? e.FileName : "record " + std::to_string(n));
        if (LostParent(dir, e)) {
            names.push_back("folder " + std::to_string(e.ParentID));
            names.push_back(kLostAndFound);
            break;
        }
        n = e.ParentID;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "\\" + *it;
    return path;
}

}  // namespace

bool IsReplacementRecord(const TDirectoryElement& e) {
    return !e.IsDeleted && !e.IsFolder && IsReplacementName(e.FileName, e.Attributes);
}

TUserFileHandle::~TUserFileHandle() { SecureWipe(Key); }

TKSingleFileSystem::TKSingleFileSystem(const std::string& FileName, std::uint32_t Mode, std::string_view Password,
                                       std::string_view Question, std::string_view Answer,
                                       TKSFSCompressionLevel DefaultCompressionLevel)
    : TKSingleFileSystem(FileName, Mode, false, Password, Question, Answer, DefaultCompressionLevel, kDefaultPageSize,
                         kDefaultExtentPageCount, -1) {}

TKSingleFileSystem::TKSingleFileSystem(const std::string& FileName, std::uint32_t Mode, bool InMemoryMode,
                                       std::string_view Password, std::string_view Question, std::string_view Answer,
                                       TKSFSCompressionLevel /*DefaultCompressionLevel: not stored*/,
                                       std::int32_t PageSize, std::int32_t ExtentPageCount, std::int64_t PartFileSize)
    : FFileName(FileName) {
    FOpenMode = Mode;
    if (InMemoryMode && Mode == kFileModeCreate && DiskFileExists(FileName)) FOpenMode = fmOpenReadWrite;
    OpenVolume(FOpenMode, InMemoryMode, Password, Question, Answer, PageSize, ExtentPageCount, PartFileSize);
}

TKSingleFileSystem::TKSingleFileSystem(const std::string& FileName, std::string_view Password, SalvageTag)
    : FFileName(FileName) {
    // Read only until the rebuild replaces the volume: nothing is written through a salvaged
    // directory. The rebuilt volume is then opened for writing, exclusively.
    // The volume is held alone all the same: the rebuild replaces it under any reader.
    OpenVolume(fmOpenRead | fmShareExclusive, false, Password, {}, {}, kMinPageSize, 1, -1, DirectoryLoad::Salvage);
    FOpenMode = fmOpenReadWrite | fmShareExclusive;
}

std::unique_ptr<TKSingleFileSystem> TKSingleFileSystem::OpenForRepair(const std::string& FileName,
                                                                      std::string_view Password) {
    auto volume = std::make_unique<TKSingleFileSystem>(FileName, Password, SalvageTag{});
    if (volume->FSalvaged) return volume;
    volume.reset();  // a whole directory: open for writing as usual
    return std::make_unique<TKSingleFileSystem>(FileName, fmOpenReadWrite | fmShareExclusive, false, Password, "", "",
                                                ksfsNone, kMinPageSize, 1, -1);
}

TKSingleFileSystem::~TKSingleFileSystem() {
    FFileHandles.Clear();
    try {
        if (PFMHandle && !FReadOnly) PFMHandle->FlushFileBuffers();
    } catch (const std::exception&) {
        // A destructor cannot report; the data written so far is in the file either way.
    }
    SecureWipe(FPassword);
}

void TKSingleFileSystem::OpenVolume(std::uint32_t mode, bool in_memory, std::string_view password,
                                    std::string_view question, std::string_view answer, std::int32_t page_size,
                                    std::int32_t extent_page_count, std::int64_t part_file_size,
                                    DirectoryLoad directory_load) {
    auto pfm = std::make_unique<TPageFileManager>(FFileName, mode, password, question, answer, in_memory, page_size,
                                                  extent_page_count, part_file_size);
    if (mode != kFileModeCreate && !PasswordOpensVolume(*pfm, password))
        throw Exception("TKSingleFileSystem.Create - invalid password specified, file name = " + Quoted(FFileName));
    // A byte file that lost a part (or the end of one) holding pages in use opens read only, so
    // that nothing is written over what is left; one that lost only unused pages is mended. A
    // salvage names the loss too, for the repair's log.
    const bool writable = !pfm->ReadOnly();
    const bool salvage = directory_load == DirectoryLoad::Salvage;
    std::string problem = pfm->ReadOnlyReason();
    std::unique_ptr<TFreeSpaceManager> fsm;
    bool maps_lost = false;
    try {
        fsm = std::make_unique<TFreeSpaceManager>(*pfm);
    } catch (const Exception&) {
        if (!(writable || salvage) || pfm->File().ChainFault().empty()) throw;
        pfm->KeepReadOnly();  // a bitmap page was in the lost part: read what is left
        maps_lost = true;
        fsm = std::make_unique<TFreeSpaceManager>(*pfm);
    }
    if (writable || salvage) {
        const std::int32_t last_used = fsm->LastUsedPage();  // 0: no page but the header
        const std::int64_t used_end = (std::int64_t{last_used} + 1) * pfm->Header().PageSize;
        if (maps_lost || (last_used > 0 && used_end > pfm->File().Size())) {
            pfm->KeepReadOnly();
            problem = LostPartText(*pfm);
        } else if (writable) {
            pfm->MendChain();
        }
    }
    auto dm = std::make_unique<TDIRManager>(*pfm, *fsm, directory_load);
    FSalvaged = !dm->SalvageReport().empty();
    auto ufm = std::make_unique<TUserFilePageMapManager>(*pfm, *fsm);
    if (!pfm->ReadOnly() && !in_memory) RemoveRebuildLeftovers(ResolvedDiskPath(FFileName));
    FOpenProblem = problem;
    FIsKSFSRelativeOffsets = pfm->Header().Version > 2.601f;
    FReadOnly = pfm->ReadOnly();
    FExclusive = pfm->Exclusive();
    SecureWipe(FPassword);
    FPassword = pfm->Header().EncMethod != 0 ? std::string(password) : std::string();
    PFMHandle = std::move(pfm);
    FSMHandle = std::move(fsm);
    DMHandle = std::move(dm);
    UFMHandle = std::move(ufm);
    if (!FReadOnly) FinishReplacements();
}

void TKSingleFileSystem::FinishReplacements() {
    // A temporary file whose first map page a live file also names was committed by a writer
    // killed before it dropped the record: only the record goes. Any other was never committed
    // and goes with its pages.
    std::set<std::int32_t> committed;
    for (std::int32_t i = 0; i < DMHandle->ItemCount(); ++i) {
        const TDirectoryElement& e = DMHandle->DIR().Item(i);
        if (!e.IsDeleted && !e.IsFolder && !IsReplacementRecord(e) && e.FirstMapPageNo != -1)
            committed.insert(e.FirstMapPageNo);
    }
    for (std::int32_t i = 0; i < DMHandle->ItemCount(); ++i) {
        const TDirectoryElement& e = DMHandle->DIR().Item(i);
        if (!IsReplacementRecord(e)) continue;
        if (e.FirstMapPageNo == -1 || committed.count(e.FirstMapPageNo) != 0) {
            DropRecord(i);
            continue;
        }
        try {
            RemoveFile(i);
        } catch (const Exception&) {
            DropRecord(i);  // damaged maps: its pages stay leaked rather than freed blindly
        }
    }
    Flush();
}

void TKSingleFileSystem::DropRecord(std::int32_t item_no) {
    TDirectoryElement e;
    DMHandle->ReadItem(item_no, e);
    e.IsDeleted = 1;
    e.FirstMapPageNo = -1;
    e.FileSize = 0;
    e.LastModifiedTime = e.LastAccessTime = NowFileTime();
    DMHandle->WriteItem(item_no, e);
}

void TKSingleFileSystem::CloseVolume() {
    FFileHandles.Clear();
    if (PFMHandle && !FReadOnly) PFMHandle->FlushFileBuffers();
    UFMHandle.reset();
    DMHandle.reset();
    FSMHandle.reset();
    PFMHandle.reset();
}

TUserFileHandle* TKSingleFileSystem::FindHandle(std::int32_t handle) const { return FFileHandles.Find(handle); }

bool TKSingleFileSystem::CanWrite(const TUserFileHandle& handle) {
    const bool writable = handle.Mode == kFileModeCreate || (handle.Mode & 3) != 0;
    if (FReadOnly || !writable) {
        FLastError = kKSFSWriteRefused;
        return false;
    }
    return true;
}

void TKSingleFileSystem::DiskFull(std::int32_t code) {
    FLastError = code;
    if (code == kKSFSDiskFull && OnDiskFull) OnDiskFull(*this);
}

std::int32_t TKSingleFileSystem::FindFile(std::string_view path) const {
    const std::int32_t item_no = DMHandle->FindByName(path);
    return item_no >= 0 && !DMHandle->DIR().Item(item_no).IsFolder ? item_no : -1;
}

bool TKSingleFileSystem::MayChange(std::int32_t item_no, std::string_view password) {
    if (FReadOnly) {
        FLastError = kKSFSWriteRefused;
        return false;
    }
    const TDirectoryElement& e = DMHandle->DIR().Item(item_no);
    if (e.EncMethod != 0) {
        std::string key;
        const bool valid = DecodeVolumeKey(e.PasswordHeader, password, key);
        SecureWipe(key);
        if (!valid) {
            FLastError = kKSFSPasswordRequired;
            return false;
        }
    }
    return true;
}

void TKSingleFileSystem::Flush() { PFMHandle->FlushFileBuffers(); }

// ---- Files -------------------------------------------------------------------------------------

std::int32_t TKSingleFileSystem::FileCreate(std::string_view FileName, std::string_view Password,
                                            std::string_view Question, std::string_view Answer) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    if (FReadOnly) return FLastError = kKSFSWriteRefused;
    const std::int32_t existing = DMHandle->FindByName(FileName);
    if (existing >= -1) {
        // Never replaces a folder (or the root), an open file, or a protected file without its password.
        if (existing == -1 || DMHandle->DIR().Item(existing).IsFolder || !DeleteFile(FileName, Password))
            return FLastError = kKSFSCannotReplaceFile;
    }
    std::string folder, name;
    SplitFilePath(FileName, folder, name);
    const std::int32_t item_no = DMHandle->FileCreate(FileName, Password, Question, Answer);
    if (item_no < 0) {
        // The directory refuses a missing folder; any other refusal here is a volume that cannot grow.
        const std::int32_t parent = folder.empty() ? -1 : DMHandle->FindByName(folder);
        if (parent >= -1 && DMHandle->LastError() == kDirectoryOutOfSpace) DiskFull(kKSFSDiskFull);
        return -1;
    }
    Flush();
    return item_no;
}

std::int32_t TKSingleFileSystem::FileOpen(std::string_view FileName, std::uint32_t Mode, std::string_view Password,
                                          std::string_view Question, std::string_view Answer) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    if (Mode == kFileModeCreate && FileCreate(FileName, Password, Question, Answer) < 0) return -1;
    std::string password(Password);
    const std::int32_t item_no = FindFile(FileName);
    if (item_no >= 0 && DMHandle->DIR().Item(item_no).EncMethod != 0) {
        while (!DMHandle->IsPasswordValid(FileName, password)) {
            bool skip = !OnPassword;
            if (!skip) {
                std::string entered;
                OnPassword(*this, std::string(FileName), entered, skip);
                SecureWipe(password);
                password = std::move(entered);
            }
            if (skip) {
                SecureWipe(password);
                FLastError = kKSFSPasswordRequired;
                return -1;
            }
        }
    }
    auto handle = std::make_unique<TUserFileHandle>();
    handle->FileID = DMHandle->FileOpen(FileName, password, handle->Key);
    SecureWipe(password);
    if (handle->FileID < 0) return -1;
    handle->Mode = Mode;
    const std::int32_t number = FFileHandles.GetNextKeyValue();
    FFileHandles.Insert(number, std::move(handle));
    return number;
}

void TKSingleFileSystem::FileClose(std::int32_t Handle) {
    std::lock_guard guard(FLockSection);
    const TUserFileHandle* h = FindHandle(Handle);
    if (!h) return;
    DMHandle->FileClose(h->FileID);
    FFileHandles.Delete(Handle);
}

namespace {

// Bytes a file can hold: its data pages are counted in 32-bit signed integers.
std::int64_t MaxFileSize(std::int32_t page_data_size) {
    return std::int64_t{page_data_size} * std::numeric_limits<std::int32_t>::max();
}

// Before a file grows past its size, the rest of its last page (which may still hold bytes cut by
// an earlier shrink) is zeroed, so the new range reads as zeros. Those bytes lie beyond the
// saved size, so a crash at any point changes nothing the file shows. Returns 0 or a page code.
std::int32_t ZeroTailOfLastPage(TPageFileManager& pfm, TUserFilePageMapManager& ufm, const TDirectoryElement& rec,
                                const std::string& key, std::uint8_t enc_type) {
    const std::int32_t data_size = pfm.GetPageDataSize();
    const auto tail = static_cast<std::int32_t>(rec.FileSize % data_size);
    if (tail == 0 || rec.FirstMapPageNo == -1) return 0;
    TDirectoryElement source = rec;
    TIntegerArray pages;
    ufm.GetPages(source, rec.FileSize - 1, 1, false, pages);
    if (pages.ItemCount() == 0) return 0;
    TFFPage page;
    pfm.AllocPageBuffer(page);
    if (!pfm.ReadPage(page, pages[0], data_size, key, false)) return pfm.LastError();
    if (!IsFileDataPage(page, enc_type)) return kKSFSNotFileData;
    if (std::all_of(page.Data.begin() + tail, page.Data.end(), [](std::byte b) { return b == std::byte{0}; })) {
        SecureWipe(page.Data.data(), page.Data.size());
        return 0;
    }
    std::fill(page.Data.begin() + tail, page.Data.end(), std::byte{0});
    page.Header.EncType = enc_type;
    const bool written = pfm.WritePage(page, pages[0], data_size, key);
    SecureWipe(page.Data.data(), page.Data.size());
    return written ? 0 : pfm.LastError();
}

}  // namespace

FileDamaged::FileDamaged(std::int32_t page_no, std::int32_t code)
    : Exception("TKSingleFileSystem.FileRead - page " + std::to_string(page_no) + " of the file is damaged, code " +
                std::to_string(code)),
      page_no_(page_no),
      code_(code) {}

std::int32_t TKSingleFileSystem::FileRead(std::int32_t Handle, void* Buffer, std::int32_t Count) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    TUserFileHandle* h = FindHandle(Handle);
    if (!h || Count <= 0) return 0;
    TDirectoryElement rec;
    DMHandle->ReadItem(h->FileID, rec);
    const std::int64_t size = std::min<std::int64_t>(Count, rec.FileSize - h->Position);
    if (size <= 0) return 0;
    TIntegerArray pages;
    UFMHandle->GetPages(rec, h->Position, size, false, pages);
    if (pages.ItemCount() == 0) throw Exception("TKSingleFileSystem.FileRead - no pages were found by UFM.");
    const std::int32_t data_size = PFMHandle->GetPageDataSize();
    const std::uint8_t enc_type = rec.EncMethod != 0 ? rec.EncMethod : PFMHandle->Header().EncMethod;
    auto* out = static_cast<std::byte*>(Buffer);
    std::int64_t done = 0;
    auto start = static_cast<std::int32_t>(h->Position % data_size);
    const auto needed = static_cast<std::int32_t>(
        std::min<std::int64_t>(pages.ItemCount(), (start + size + data_size - 1) / data_size));
    auto take = [&](std::int32_t, const TPageHeader& header, std::span<std::byte> data) {
        if (!IsFileDataPage(header, data, enc_type)) {
            FLastError = kKSFSNotFileData;
            return false;
        }
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(data_size - start, size - done));
        if (data.data() != out + done) std::memcpy(out + done, data.data() + start, static_cast<std::size_t>(chunk));
        done += chunk;
        start = 0;
        return true;
    };
    // A page the read wants whole goes straight into the caller's buffer, checked on the way.
    auto whole = [&](std::int32_t) { return start == 0 && size - done >= data_size ? out + done : nullptr; };
    // Pages that follow each other in the volume come in one transfer, up to about a megabyte.
    const std::int32_t max_run = std::max<std::int32_t>(1, (1 << 20) / PFMHandle->Header().PageSize);
    for (std::int32_t i = 0; i < needed;) {
        std::int32_t run = 1;
        while (i + run < needed && run < max_run && pages[i + run] == pages[i] + run) ++run;
        // The run stops at the first page that failed (or that take refused).
        const std::int32_t got = PFMHandle->ReadPageRun(pages[i], run, h->Key, take, whole);
        if (got < run) {
            if (FLastError == 0) FLastError = PFMHandle->LastError();
            throw FileDamaged(pages[i + got], FLastError);
        }
        i += run;
    }
    h->Position += done;
    return static_cast<std::int32_t>(done);
}

std::int32_t TKSingleFileSystem::FileWrite(std::int32_t Handle, const void* Buffer, std::int32_t Count) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    TUserFileHandle* h = FindHandle(Handle);
    if (!h || Count <= 0 || !CanWrite(*h)) return 0;
    const std::int32_t data_size = PFMHandle->GetPageDataSize();
    if (h->Position > MaxFileSize(data_size) - Count) {
        FLastError = kKSFSOutOfRange;
        return 0;
    }
    TDirectoryElement rec;
    DMHandle->ReadItem(h->FileID, rec);
    const std::uint8_t enc_type = rec.EncMethod != 0 ? rec.EncMethod : PFMHandle->Header().EncMethod;
    if (h->Position > rec.FileSize) {
        FLastError = ZeroTailOfLastPage(*PFMHandle, *UFMHandle, rec, h->Key, enc_type);
        if (FLastError != 0) return 0;
    }
    const std::int64_t end = h->Position + Count;
    const std::int64_t first_page = h->Position / data_size;
    // Pages from this one on hold nothing the file shows: they are written whole, zeros around the
    // new bytes, without a journal record and without zeroing them first. Pages before it are
    // rewritten in place.
    const std::int64_t first_fresh = (rec.FileSize + data_size - 1) / data_size;
    // Gives back the pages taken beyond the size the file ends up with.
    auto trim_to = [&](std::int64_t size) {
        if (end <= rec.FileSize) return;
        TDirectoryElement allocated = rec;
        allocated.FileSize = end;
        UFMHandle->SetSize(allocated, size, false);
        rec.FirstMapPageNo = allocated.FirstMapPageNo;
    };
    // New pages are listed in the map before the record that makes them part of the file is
    // saved: a crash in between only leaks them. Pages between the old end and the first page
    // written become part of the file as zeros.
    if (end > rec.FileSize && ((first_page > first_fresh && !UFMHandle->SetSize(rec, first_page * data_size, true)) ||
                               !UFMHandle->SetSize(rec, end, false))) {
        const std::int32_t code = UFMHandle->LastError();
        trim_to(rec.FileSize);
        DiskFull(code);
        return 0;
    }
    TIntegerArray pages;
    UFMHandle->GetPages(rec, h->Position, Count, false, pages);
    TFFPage page;
    PFMHandle->AllocPageBuffer(page);
    const auto* in = static_cast<const std::byte*>(Buffer);
    std::int64_t done = 0;
    auto start = static_cast<std::int32_t>(h->Position % data_size);
    const std::int32_t max_run = std::max<std::int32_t>(1, (1 << 20) / PFMHandle->Header().PageSize);
    TPageHeader fresh_header;
    fresh_header.NextPageNo = -1;
    fresh_header.PageType = kFileDataPageType;
    fresh_header.EncType = enc_type;
    for (std::int32_t i = 0; i < pages.ItemCount() && done < Count;) {
        if (first_page + i >= first_fresh) {
            // Fresh pages that follow each other in the volume go out in one transfer.
            std::int32_t run = 1;
            while (i + run < pages.ItemCount() && run < max_run && pages[i + run] == pages[i] + run) ++run;
            std::int64_t at = done;
            std::int32_t from = start;
            const std::int32_t written = PFMHandle->WritePageRun(
                pages[i], run, h->Key, fresh_header, [&](std::int32_t, std::span<std::byte> data) {
                    const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(data_size - from, Count - at));
                    if (chunk < data_size) std::fill(data.begin(), data.end(), std::byte{0});
                    std::memcpy(data.data() + from, in + at, static_cast<std::size_t>(chunk));
                    at += chunk;
                    from = 0;
                });
            if (written > 0) {
                done += std::min<std::int64_t>(Count - done, std::int64_t{written} * data_size - start);
                start = 0;
            }
            if (written < run) {
                FLastError = PFMHandle->LastError();
                break;
            }
            i += run;
            continue;
        }
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(data_size - start, Count - done));
        if (chunk < data_size) {
            if (!PFMHandle->ReadPage(page, pages[i], data_size, h->Key, false)) {
                FLastError = PFMHandle->LastError();
                break;
            }
            if (!IsFileDataPage(page, enc_type)) {
                FLastError = kKSFSNotFileData;
                break;
            }
        }
        std::memcpy(page.Data.data() + start, in + done, static_cast<std::size_t>(chunk));
        page.Header = fresh_header;
        if (!PFMHandle->WritePage(page, pages[i], data_size, h->Key)) {
            FLastError = PFMHandle->LastError();
            break;
        }
        done += chunk;
        start = 0;
        ++i;
    }
    if (enc_type != 0) SecureWipe(page.Data.data(), page.Data.size());  // plain text left by a failed write
    const std::int64_t new_size = done > 0 ? std::max(rec.FileSize, h->Position + done) : rec.FileSize;
    if (done < Count) trim_to(new_size);
    h->Position += done;
    rec.FileSize = new_size;
    rec.LastModifiedTime = NowFileTime();
    DMHandle->WriteItem(h->FileID, rec);
    return static_cast<std::int32_t>(done);
}

std::int64_t TKSingleFileSystem::FileSeek(std::int32_t Handle, std::int64_t Offset, std::int32_t Origin) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    TUserFileHandle* h = FindHandle(Handle);
    if (!h) return 0;
    std::int64_t base = 0;
    if (Origin == 1) {
        base = h->Position;
    } else if (Origin == 2) {
        base = DMHandle->DIR().Item(h->FileID).FileSize;
    } else if (Origin != 0) {
        return FLastError = kKSFSOutOfRange;
    }
    if (Offset < -base || Offset > std::numeric_limits<std::int64_t>::max() - base) return FLastError = kKSFSOutOfRange;
    h->Position = base + Offset;
    return h->Position;
}

std::int64_t TKSingleFileSystem::FileSetSize(std::int32_t Handle, std::int64_t Size) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    TUserFileHandle* h = FindHandle(Handle);
    if (!h) return FLastError = kKSFSHandleNotFound;
    if (!CanWrite(*h)) return FLastError;
    if (Size < 0 || Size > MaxFileSize(PFMHandle->GetPageDataSize())) return FLastError = kKSFSOutOfRange;
    TDirectoryElement rec;
    DMHandle->ReadItem(h->FileID, rec);
    TDirectoryElement resized = rec;
    resized.FileSize = Size;
    resized.LastModifiedTime = NowFileTime();
    if (Size < rec.FileSize && rec.FirstMapPageNo != -1) {
        // Shrinking: the maps are read first (damage raises before anything changes), the smaller
        // record reaches the disk, and only then are pages returned; a crash in between leaks them.
        TIntegerArray pages;
        UFMHandle->GetPages(rec, 0, rec.FileSize, false, pages);
        if (Size == 0) resized.FirstMapPageNo = -1;
        DMHandle->WriteItem(h->FileID, resized);
        Flush();
        if (!UFMHandle->SetSize(rec, Size, false)) return FLastError = UFMHandle->LastError();
    } else {
        if (Size > rec.FileSize) {
            const std::uint8_t enc_type = rec.EncMethod != 0 ? rec.EncMethod : PFMHandle->Header().EncMethod;
            FLastError = ZeroTailOfLastPage(*PFMHandle, *UFMHandle, rec, h->Key, enc_type);
            if (FLastError != 0) return FLastError;
        }
        // The page-map manager counts the present pages from the record's old size.
        if (!UFMHandle->SetSize(rec, Size, true)) {
            DiskFull(UFMHandle->LastError());
            return FLastError;
        }
        resized.FirstMapPageNo = rec.FirstMapPageNo;
        DMHandle->WriteItem(h->FileID, resized);
    }
    Flush();
    h->Position = Size;
    return Size;
}

void TKSingleFileSystem::FlushFileBuffers(std::int32_t /*Handle: the whole volume is flushed*/) {
    std::lock_guard guard(FLockSection);
    Flush();
}

std::int32_t TKSingleFileSystem::FileGetDate(std::int32_t Handle) {
    std::lock_guard guard(FLockSection);
    const TUserFileHandle* h = FindHandle(Handle);
    if (!h) return -1;
    return FileTimeToLocalDosDateTime(DMHandle->DIR().Item(h->FileID).LastModifiedTime);
}

std::int32_t TKSingleFileSystem::FileSetDate(std::int32_t Handle, std::int32_t Age) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    const TUserFileHandle* h = FindHandle(Handle);
    if (!h || !CanWrite(*h)) return -1;
    const std::optional<std::int64_t> time = LocalDosDateTimeToFileTime(Age);
    if (!time) return -1;
    TDirectoryElement rec;
    DMHandle->ReadItem(h->FileID, rec);
    rec.LastModifiedTime = *time;
    DMHandle->WriteItem(h->FileID, rec);
    return 0;
}

void TKSingleFileSystem::RemoveFile(std::int32_t item_no) {
    TDirectoryElement rec;
    DMHandle->ReadItem(item_no, rec);
    if (rec.FirstMapPageNo == -1) {
        DropRecord(item_no);
    } else {
        // Maps first (damage raises before anything changes), then the record marked deleted on
        // the disk, then the pages freed: a crash in between leaks pages and never leaves a live
        // record over free pages.
        TIntegerArray pages;
        UFMHandle->GetPages(rec, 0, rec.FileSize, false, pages);
        DropRecord(item_no);
        Flush();
        UFMHandle->SetSize(rec, 0, false);
    }
    Flush();
}

// ---- Whole-or-nothing replacement ----------------------------------------------------------------

std::int32_t TKSingleFileSystem::BeginFileReplace(std::string_view FileName, std::string_view Password) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    if (FReadOnly) {
        FLastError = kKSFSWriteRefused;
        return -1;
    }
    const std::int32_t existing = DMHandle->FindByName(FileName);
    if (existing == -1 || (existing >= 0 && DMHandle->DIR().Item(existing).IsFolder)) {
        FLastError = kKSFSCannotReplaceFile;
        return -1;
    }
    std::string folder, name;
    SplitFilePath(FileName, folder, name);
    CheckNewName("TKSingleFileSystem.BeginFileReplace", name);
    if (existing >= 0 && DMHandle->GetOpenFiles(existing) > 0) {
        FLastError = kKSFSFileBusy;
        return -1;
    }
    if (existing >= 0 && !MayChange(existing, Password)) return -1;
    const bool bare = folder.empty() || folder.back() == '\\' || folder.back() == '/';
    const std::string stem = folder + (bare ? "" : "\\") + std::string(kReplacePrefix);
    std::string temporary;
    for (std::int32_t n = 1; temporary.empty() || DMHandle->FindByName(temporary) >= -1; ++n)
        temporary = stem + std::to_string(n);
    // Like FileCreate, the new content is protected by Password when one is given.
    const std::int32_t item_no = DMHandle->FileCreate(temporary, Password, {}, {}, kReplaceAttributes);
    if (item_no < 0) {
        if (DMHandle->LastError() == kDirectoryOutOfSpace) DiskFull(kKSFSDiskFull);
        return -1;
    }
    const std::int32_t handle = FileOpen(temporary, fmOpenReadWrite | fmShareExclusive, Password);
    if (handle >= 0) FReplacements[handle] = std::string(FileName);
    return handle;
}

bool TKSingleFileSystem::CommitFileReplace(std::int32_t Handle) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    const auto pending = FReplacements.find(Handle);
    const TUserFileHandle* h = FindHandle(Handle);
    if (pending == FReplacements.end() || !h) {
        FLastError = kKSFSHandleNotFound;
        return false;
    }
    const std::string target = pending->second;
    const std::int32_t temporary_no = h->FileID;
    const std::string temporary = DMHandle->GetFullFilePath(temporary_no);
    FReplacements.erase(pending);
    FileClose(Handle);
    // No flush here: the writes reach the file in this order, which is what a killed process
    // needs; the caller flushes when it wants the change on the device (a folder copy does so once).
    const auto give_up = [&](std::int32_t code) {
        RemoveFile(temporary_no);
        FLastError = code;
        return false;
    };
    const std::int32_t existing = DMHandle->FindByName(target);
    if (existing < -1) {
        // A new file: the temporary one takes its name and plain attributes in one record write.
        const std::uint32_t attributes = DMHandle->DIR().Item(temporary_no).Attributes & ~kReplaceAttributes;
        if (!DMHandle->RenameFile(temporary, target, attributes)) return give_up(kKSFSCannotReplaceFile);
        return true;
    }
    if (existing == -1 || DMHandle->DIR().Item(existing).IsFolder) return give_up(kKSFSCannotReplaceFile);
    if (DMHandle->GetOpenFiles(existing) > 0) return give_up(kKSFSFileBusy);
    // An existing file: its record takes the new pages and size in one write; then the temporary
    // record goes, and the old pages are freed last. A kill after the first write leaves two
    // records naming the same pages: the next writable open drops the temporary one.
    TDirectoryElement old_rec, fresh;
    DMHandle->ReadItem(existing, old_rec);
    DMHandle->ReadItem(temporary_no, fresh);
    TIntegerArray old_pages;
    if (old_rec.FirstMapPageNo != -1) UFMHandle->GetPages(old_rec, 0, old_rec.FileSize, false, old_pages);
    TDirectoryElement replaced = fresh;
    replaced.FileName = old_rec.FileName;
    replaced.ParentID = old_rec.ParentID;
    replaced.Attributes = fresh.Attributes & ~kReplaceAttributes;
    DMHandle->WriteItem(existing, replaced);
    DropRecord(temporary_no);
    if (old_rec.FirstMapPageNo != -1) UFMHandle->SetSize(old_rec, 0, false);
    return true;
}

void TKSingleFileSystem::AbortFileReplace(std::int32_t Handle) {
    std::lock_guard guard(FLockSection);
    const auto pending = FReplacements.find(Handle);
    const TUserFileHandle* h = FindHandle(Handle);
    if (pending == FReplacements.end() || !h) return;
    const std::int32_t temporary_no = h->FileID;
    FReplacements.erase(pending);
    FileClose(Handle);
    RemoveFile(temporary_no);
}

bool TKSingleFileSystem::DeleteFile(std::string_view FileName, std::string_view Password) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    const std::int32_t item_no = FindFile(FileName);
    if (item_no < 0 || !MayChange(item_no, Password)) return false;
    if (DMHandle->GetOpenFiles(item_no) > 0) {
        FLastError = kKSFSFileBusy;
        return false;
    }
    RemoveFile(item_no);
    return true;
}

bool TKSingleFileSystem::RenameFile(std::string_view OldName, std::string_view NewName, std::string_view Password) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    const std::int32_t item_no = DMHandle->FindByName(OldName);
    if (item_no < 0 || !MayChange(item_no, Password)) return false;
    if (DMHandle->GetOpenFiles(item_no) > 0) {
        FLastError = kKSFSFileBusy;
        return false;
    }
    if (!DMHandle->RenameFile(OldName, NewName)) return false;
    Flush();
    return true;
}

bool TKSingleFileSystem::FileExists(std::string_view FileName) {
    std::lock_guard guard(FLockSection);
    return FindFile(FileName) >= 0;
}

std::uint32_t TKSingleFileSystem::FileGetAttr(std::string_view FileName) {
    std::lock_guard guard(FLockSection);
    const std::int32_t item_no = DMHandle->FindByName(FileName);
    return item_no >= 0 ? DMHandle->DIR().Item(item_no).Attributes : 0;
}

std::int32_t TKSingleFileSystem::FileSetAttr(std::string_view FileName, std::uint32_t Attr, std::string_view Password) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    const std::int32_t item_no = DMHandle->FindByName(FileName);
    if (item_no < 0 || !MayChange(item_no, Password)) return -1;
    TDirectoryElement rec;
    DMHandle->ReadItem(item_no, rec);
    // Searches and DirectoryExists go by the directory bit: it must keep telling folders from files.
    rec.Attributes = rec.IsFolder ? (Attr | faDirectory) : (Attr & ~faDirectory);
    DMHandle->WriteItem(item_no, rec);
    Flush();
    return 0;
}

std::int32_t TKSingleFileSystem::FileAge(std::string_view FileName) {
    std::lock_guard guard(FLockSection);
    const std::int32_t item_no = DMHandle->FindByName(FileName);
    return item_no >= 0 ? FileTimeToLocalDosDateTime(DMHandle->DIR().Item(item_no).LastModifiedTime) : -1;
}

std::int32_t TKSingleFileSystem::FindFirst(std::string_view Path, std::uint32_t Attr, TSearchRec& F) {
    std::lock_guard guard(FLockSection);
    const std::int32_t result = DMHandle->FindFirst(Path, Attr, F);
    return result == 0 && IsReplacementName(F.Name, F.Attr) ? FindNext(F) : result;
}

std::int32_t TKSingleFileSystem::FindNext(TSearchRec& F) {
    std::lock_guard guard(FLockSection);
    // A replacement in progress is no file yet: a search never shows it.
    std::int32_t result = DMHandle->FindNext(F);
    while (result == 0 && IsReplacementName(F.Name, F.Attr)) result = DMHandle->FindNext(F);
    return result;
}

void TKSingleFileSystem::FindClose(TSearchRec& F) {
    std::lock_guard guard(FLockSection);
    DMHandle->FindClose(F);
}

bool TKSingleFileSystem::IsFileEncrypted(std::string_view FileName) {
    std::lock_guard guard(FLockSection);
    return DMHandle->IsFileEncrypted(FileName);
}

bool TKSingleFileSystem::IsPasswordValid(std::string_view FileName, std::string_view Password) {
    std::lock_guard guard(FLockSection);
    return DMHandle->IsPasswordValid(FileName, Password);
}

std::string TKSingleFileSystem::GetControlQuestion(std::string_view FileName) {
    std::lock_guard guard(FLockSection);
    return DMHandle->GetControlQuestion(FileName);
}

bool TKSingleFileSystem::RestorePasswordByControlAnswer(std::string_view FileName, std::string_view Answer,
                                                        std::string& Password) {
    std::lock_guard guard(FLockSection);
    return DMHandle->RestorePasswordByControlAnswer(FileName, Answer, Password);
}

// ---- Folders -----------------------------------------------------------------------------------

bool TKSingleFileSystem::ForceDirectories(std::string_view Dir) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    if (FReadOnly) {
        FLastError = kKSFSWriteRefused;
        return false;
    }
    const bool forced = DMHandle->ForceDirectories(Dir);
    if (!forced && DMHandle->LastError() == kDirectoryOutOfSpace) DiskFull(kKSFSDiskFull);
    Flush();
    return forced;
}

bool TKSingleFileSystem::DirectoryExists(std::string_view Dir) {
    std::lock_guard guard(FLockSection);
    return DMHandle->DirectoryExists(Dir);
}

bool TKSingleFileSystem::RemoveDir(std::string_view Dir) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    if (FReadOnly) {
        FLastError = kKSFSWriteRefused;
        return false;
    }
    if (!DMHandle->RemoveDir(Dir)) return false;
    Flush();
    return true;
}

bool TKSingleFileSystem::SetCurrentDir(std::string_view Dir) {
    std::lock_guard guard(FLockSection);
    return DMHandle->SetCurrentDir(Dir);
}

const std::string& TKSingleFileSystem::GetCurrentDir() const { return DMHandle->GetCurrentDir(); }

// ---- Volume ------------------------------------------------------------------------------------

bool TKSingleFileSystem::Encrypted() const {
    std::lock_guard guard(FLockSection);
    return PFMHandle->Header().EncMethod != 0;
}

bool TKSingleFileSystem::InMemory() const {
    std::lock_guard guard(FLockSection);
    return PFMHandle->InMemory();
}

void TKSingleFileSystem::SetInMemory(bool Value) {
    std::lock_guard guard(FLockSection);
    PFMHandle->SetInMemory(Value);
}

std::string TKSingleFileSystem::GetControlQuestion() const {
    std::lock_guard guard(FLockSection);
    const TSingleFileHeader& h = PFMHandle->Header();
    if (h.EncMethod != 0) return DecodeControlQuestion(h.PasswordHeader);
    std::string text;
    for (const std::byte b : h.PasswordHeader.Question) {
        if (b == std::byte{0}) break;
        text.push_back(static_cast<char>(b));
    }
    return text;
}

std::int64_t TKSingleFileSystem::DiskSize() const {
    std::lock_guard guard(FLockSection);
    return PFMHandle->File().Size();
}

void TKSingleFileSystem::SaveToStream(TKSFSAbstractFile& Stream) {
    std::lock_guard guard(FLockSection);
    PFMHandle->File().SaveToStream(Stream);
}

void TKSingleFileSystem::SaveToFile(const std::string& FileName) {
    std::lock_guard guard(FLockSection);
    // Creating the target empties it: a part of this volume would be destroyed before it is read.
    if (!PFMHandle->InMemory() && IsPartOf(FileName, PFMHandle->File()))
        throw Exception("TKSingleFileSystem.SaveToFile - the target is a file of the volume, file name = " +
                        Quoted(FileName));
    TKSFSDiskFile target(FileName, false, false);
    if (!target.Open(true)) throw Exception("TKSingleFileSystem.SaveToFile - Cannot create file " + Quoted(FileName));
    SaveToStream(target);
    target.FlushBuffers();
    target.Close();
}

bool TKSingleFileSystem::Repair(std::string& Log, bool DeleteCorruptedFiles) {
    std::lock_guard guard(FLockSection);
    Log.clear();
    FLastError = 0;
    // A volume kept read only because part of its byte file is lost is rebuilt from what is left.
    if (FReadOnly && !FSalvaged && FOpenProblem.empty()) {
        FLastError = kKSFSWriteRefused;
        return false;
    }
    const std::string lost = FOpenProblem.empty() ? std::string() : "Volume " + FOpenProblem + "." + kLineBreak;
    // Parts stranded after a missing one are read by nothing; their names go to the new volume.
    if (!FOpenProblem.empty()) PFMHandle->File().RemoveLeftoverParts();
    const bool repaired = InternalRepair(Log, DeleteCorruptedFiles, {}, {}, {}, false);
    Log.insert(0, lost);
    return repaired;
}

bool TKSingleFileSystem::ChangeEncryption(std::string_view newPassword, std::string_view newQuestion,
                                          std::string_view newAnswer) {
    std::lock_guard guard(FLockSection);
    FLastError = 0;
    if (FReadOnly) {
        FLastError = kKSFSWriteRefused;
        return false;
    }
    CheckPasswordHeaderInput(newPassword, newQuestion);  // raises before anything is built
    if (newPassword != FPassword) {
        std::string log;
        return InternalRepair(log, false, newPassword, newQuestion, newAnswer, true);
    }
    bool cancel = false;
    if (OnProgress) OnProgress(*this, 0, cancel);
    if (Encrypted()) {
        // Same password: only the question and answer change; the volume key stays, so every
        // enciphered page stays readable.
        const std::string& key = PFMHandle->Key();
        TSingleFileHeader& h = PFMHandle->Header();
        MakePasswordHeader(h.PasswordHeader, FPassword, newQuestion, newAnswer,
                           std::span<const std::byte, 32>(reinterpret_cast<const std::byte*>(key.data()), 32));
        PFMHandle->SaveSFHeader();
        Flush();
    }
    if (OnProgress) OnProgress(*this, 100, cancel);
    return true;
}

// ---- Rebuild -----------------------------------------------------------------------------------

bool TKSingleFileSystem::InternalRepair(std::string& Log, bool DeleteCorruptedFiles, std::string_view newPassword,
                                        std::string_view newQuestion, std::string_view newAnswer,
                                        bool ChangeEncryption) {
    Log.clear();
    FCancel = false;
    FLastError = 0;
    if (PFMHandle->InMemory()) return false;
    if (FFileHandles.ItemCount() > 0) {
        // Record numbers change in the rebuilt directory: open handles would name other files.
        FLastError = kKSFSFileBusy;
        Log = std::string("Files are open.") + kLineBreak;
        return false;
    }
    const std::int64_t free_bytes = PFMHandle->DiskFree();
    if (free_bytes >= 0 && free_bytes < DiskSize()) {
        Log = std::string("Not enough space.") + kLineBreak;
        DiskFull(kKSFSDiskFull);
        return false;
    }
    // The new volume is built beside the real file, so that a link to it keeps pointing at the
    // rebuilt volume, and only its maker may read it until the swap: it may be the plain text of
    // an encrypted volume.
    const std::string real_name = ResolvedDiskPath(FFileName);
    std::string new_name = UnusedName(real_name + kRebuildSuffix, -1);
    const std::string new_password(ChangeEncryption ? newPassword : std::string_view(FPassword));
    const TSingleFileHeader old_header = PFMHandle->Header();
    // Parts too small to hold the volume header (see TPageFileManager::ReadOnlyReason) are rebuilt
    // at the smallest size that holds it.
    const std::int64_t part_size = std::max(PFMHandle->File().PartitionSize(), kMinVolumePartSize);
    const std::string current_dir = DMHandle->GetCurrentDir();
    bool created = false;
    try {
        CreatePrivateFile(new_name);
        created = true;
        {
            auto target = std::make_unique<TKSingleFileSystem>(
                new_name, kFileModeCreate, false, new_password, ChangeEncryption ? newQuestion : std::string_view(),
                ChangeEncryption ? newAnswer : std::string_view(), zlibFastest, old_header.PageSize,
                old_header.ExtentPageCount, part_size);
            target->PFMHandle->File().SetPartStem(real_name);  // see SwapIn
            if (!ChangeEncryption && old_header.EncMethod != 0) {
                // The copy takes the old password header, and with it the old volume key, so that
                // enciphered pages are copied unchanged; reopening derives that key.
                TSingleFileHeader& h = target->PFMHandle->Header();
                h.PasswordHeader = old_header.PasswordHeader;
                h.EncMethod = old_header.EncMethod;
                target->PFMHandle->SaveSFHeader();
                target.reset();
                target = std::make_unique<TKSingleFileSystem>(
                    new_name, fmOpenReadWrite | fmShareExclusive, false, new_password, std::string_view(),
                    std::string_view(), zlibFastest, old_header.PageSize, old_header.ExtentPageCount, part_size);
                target->PFMHandle->File().SetPartStem(real_name);
            }
            Log += DMHandle->SalvageReport();
            RebuildInto(*target, Log, DeleteCorruptedFiles, ChangeEncryption);
            if (!FCancel) target->Flush();
        }
        if (FCancel) {
            DiscardRebuilt(new_name);
            Log += std::string("RepairFile cancelled. Original file restored.") + kLineBreak;
            return false;
        }
        if (PFMHandle->File().StubSize() > 0) {
            // A volume behind a program stays behind it.
            const std::string plain_volume = new_name;
            new_name = UnusedName(real_name + kRebuildSuffix, -1);
            PutBehindStub(PFMHandle->File(), plain_volume, new_name);
            DiscardRebuilt(plain_volume);
        }
        // The new volume must open, with the new password, before it replaces anything.
        TKSingleFileSystem check(new_name, fmOpenRead | fmShareDenyWrite, false, new_password, {}, {}, ksfsNone,
                                 old_header.PageSize, old_header.ExtentPageCount, -1);
    } catch (const std::exception& e) {
        if (created) DiscardRebuilt(new_name);
        Log += std::string("Critical error occured. Original file restored.") + kLineBreak + e.what() + kLineBreak;
        return false;
    }
    if (!SwapIn(real_name, new_name, new_password)) {
        FLastError = kKSFSSwapFailed;
        return false;
    }
    DMHandle->SetCurrentDir(current_dir);
    bool cancel = false;
    if (OnProgress) OnProgress(*this, 100, cancel);
    return true;
}

void TKSingleFileSystem::RebuildInto(TKSingleFileSystem& target, std::string& log, bool delete_corrupted,
                                     bool change_encryption) {
    // Progress counts a step per record and one per page copied, so that a large file moves the
    // bar (and can be cancelled) while it is copied.
    const std::int32_t count = DMHandle->ItemCount();
    const std::int64_t data_size = PFMHandle->GetPageDataSize();
    FProgress = 0;
    FProgressMax = count;
    for (std::int32_t n = 0; n < count; ++n) {
        const TDirectoryElement& rec = DMHandle->DIR().Item(n);
        if (!rec.IsDeleted && !rec.IsFolder && rec.FileSize > 0)
            FProgressMax += static_cast<double>((rec.FileSize + data_size - 1) / data_size);
    }
    for (std::int32_t n = 0; n < count; ++n) {
        if (!ReportProgress()) return;
        FProgress += 1;
        const TDirectoryElement& rec = DMHandle->DIR().Item(n);
        if (rec.IsDeleted) continue;
        const std::string path = RebuiltPath(DMHandle->DIR(), n);
        if (Misplaced(DMHandle->DIR(), n))
            log += "Entry " + Quoted(DMHandle->GetFullFilePath(n)) + " restored as " + Quoted(path) + kLineBreak;
        if (rec.IsFolder) {
            if (target.ForceFolder(n, path, log)) {
                // Folders keep their times and attributes as files do.
                const std::int32_t folder_no = target.DMHandle->FindByName(path);
                TDirectoryElement copy;
                target.DMHandle->ReadItem(folder_no, copy);
                copy.CreationTime = rec.CreationTime;
                copy.LastModifiedTime = rec.LastModifiedTime;
                copy.LastAccessTime = rec.LastAccessTime;
                copy.Attributes = rec.Attributes | faDirectory;
                target.DMHandle->WriteItem(folder_no, copy);
            }
        } else {
            CopyFile(target, rec, n, path, log, delete_corrupted, change_encryption);
        }
    }
    if (!change_encryption) RecoverLostFiles(target, log, delete_corrupted);
}

void TKSingleFileSystem::RecoverLostFiles(TKSingleFileSystem& target, std::string& log, bool delete_corrupted) {
    const std::int32_t total = PFMHandle->Header().TOTALPageCount;
    const std::int32_t data_size = PFMHandle->GetPageDataSize();
    const std::int32_t per_map = data_size / 4;
    std::vector<bool> claimed(static_cast<std::size_t>(total));
    // A page a file may own: in the volume, in use, no free-space map page, not claimed yet.
    const auto ownable = [&](std::int32_t p) {
        return p >= 1 && p < total && !claimed[static_cast<std::size_t>(p)] && !FSMHandle->IsSystemPage(p) &&
               !FSMHandle->IsPageFree(p);
    };
    // Claims the map pages of the chain from head and up to max_pages of the data pages they
    // name; stops at a page no file may own or a map page that does not read. Returns the data
    // pages claimed.
    TFFPage map;
    PFMHandle->AllocPageBuffer(map);
    const auto claim_chain = [&](std::int32_t head, std::int64_t max_pages) {
        std::int64_t taken = 0;
        for (std::int32_t m = head; taken < max_pages && ownable(m); m = map.Header.NextPageNo) {
            if (!PFMHandle->ReadPage(map, m, -1, "", true) || map.Header.PageType != kMapPageType) break;
            claimed[static_cast<std::size_t>(m)] = true;
            for (std::int32_t j = 0; j < per_map && taken < max_pages; ++j, ++taken) {
                const std::int32_t p = LoadLE<std::int32_t>(map.Data.data() + 4 * static_cast<std::size_t>(j));
                if (!ownable(p)) return taken;
                claimed[static_cast<std::size_t>(p)] = true;
            }
        }
        return taken;
    };
    for (std::int32_t n = 0; n < DMHandle->ItemCount(); ++n) {
        const TDirectoryElement& rec = DMHandle->DIR().Item(n);
        if (!rec.IsDeleted && !rec.IsFolder && rec.FirstMapPageNo >= 0)
            claim_chain(rec.FirstMapPageNo, (rec.FileSize + data_size - 1) / data_size);
    }
    // Map pages in use that no file reaches; a lost file starts at one that no other continues.
    std::vector<std::int32_t> lost_maps;
    std::vector<bool> continued(static_cast<std::size_t>(total));
    TFFPage header;
    for (std::int32_t p = 1; p < total; ++p) {
        if (!ownable(p) || !PFMHandle->ReadPage(header, p, 0, "", true) || header.Header.PageType != kMapPageType)
            continue;
        lost_maps.push_back(p);
        const std::int32_t next = header.Header.NextPageNo;
        if (next >= 1 && next < total) continued[static_cast<std::size_t>(next)] = true;
    }
    // A writer killed part-way leaves a chain whose last pages were taken but never written: the
    // file ends at its last page that reads as file data.
    const std::uint8_t enc_type = PFMHandle->Header().EncMethod;
    const auto written_pages = [&](TDirectoryElement& rec, std::int64_t pages) {
        TIntegerArray data_pages;
        UFMHandle->GetPages(rec, 0, rec.FileSize, false, data_pages);
        for (; pages > 0; --pages) {
            try {
                if (PFMHandle->ReadPage(map, data_pages[static_cast<std::int32_t>(pages - 1)], data_size, "", true) &&
                    IsFileDataPage(map, enc_type))
                    break;
            } catch (const std::exception&) {
                // unreadable: not part of the file's written end
            }
        }
        return pages;
    };
    for (const std::int32_t head : lost_maps) {
        if (continued[static_cast<std::size_t>(head)] || !ownable(head)) continue;
        std::int64_t pages = claim_chain(head, std::numeric_limits<std::int64_t>::max());
        if (pages == 0) continue;
        TDirectoryElement rec;
        rec.FirstMapPageNo = head;
        rec.FileSize = pages * data_size;
        pages = written_pages(rec, pages);
        if (pages == 0) continue;
        FProgressMax += static_cast<double>(pages);
        rec.FileSize = pages * data_size;  // the true size went with the record: whole pages
        rec.CreationTime = rec.LastModifiedTime = rec.LastAccessTime = NowFileTime();
        const std::string path = std::string("\\") + kLostAndFound + "\\page " + std::to_string(head);
        if (CopyFile(target, rec, -1, path, log, delete_corrupted, false))
            log += "File " + Quoted(path) + " recovered (" + std::to_string(rec.FileSize) + " bytes)." + kLineBreak;
    }
}

bool TKSingleFileSystem::ForceFolder(std::int32_t item_no, const std::string& path, std::string& log) {
    try {
        DMHandle->ForceDirectories(path);
    } catch (const Exception& e) {
        log += "Directory #" + std::to_string(item_no) + ": " + Quoted(path) + " deleted. Error: " + kLineBreak +
               e.what() + kLineBreak;
    }
    if (DMHandle->DirectoryExists(path)) return true;
    log += "Directory " + Quoted(path) + " deleted. " + kLineBreak;
    return false;
}

bool TKSingleFileSystem::CopyFile(TKSingleFileSystem& target, const TDirectoryElement& rec, std::int32_t item_no,
                                  const std::string& path, std::string& log, bool delete_corrupted,
                                  bool change_encryption) {
    const std::string deleted_line = "File " + Quoted(path) + " deleted. " + kLineBreak;
    std::string folder, name;
    SplitFilePath(path, folder, name);
    if (folder.size() > 1) target.ForceFolder(item_no, folder, log);
    std::int32_t new_no = -1;
    try {
        new_no = target.DMHandle->FileCreate(path, {}, {}, {});
    } catch (const Exception&) {
        new_no = -1;  // a name the directory no longer accepts
    }
    if (new_no < 0) {
        log += deleted_line;
        return false;
    }
    const std::int32_t data_size = PFMHandle->GetPageDataSize();
    const auto page_count = static_cast<std::int32_t>((rec.FileSize + data_size - 1) / data_size);
    TIntegerArray old_pages;
    if (page_count > 0) {
        TDirectoryElement source = rec;
        try {
            UFMHandle->GetPages(source, 0, rec.FileSize, false, old_pages);
        } catch (const Exception&) {
            old_pages.Clear();
        }
        if (old_pages.ItemCount() < page_count) {
            // Without a readable map there is nothing left to copy.
            FLastError = kKSFSRebuildNoPages;
            target.RemoveFile(new_no);
            log += deleted_line;
            return false;
        }
    }
    TDirectoryElement copy;
    target.DMHandle->ReadItem(new_no, copy);
    copy.PasswordHeader = rec.PasswordHeader;
    copy.EncMethod = rec.EncMethod;
    copy.CreationTime = rec.CreationTime;
    copy.LastModifiedTime = rec.LastModifiedTime;
    copy.LastAccessTime = rec.LastAccessTime;
    copy.Attributes = rec.Attributes;
    TIntegerArray new_pages;
    if (page_count > 0) {
        if (!target.UFMHandle->SetSize(copy, rec.FileSize, false)) {
            target.DiskFull(kKSFSDiskFull);
            throw Exception("Not enough space");
        }
        copy.FileSize = rec.FileSize;
        target.UFMHandle->GetPages(copy, 0, copy.FileSize, false, new_pages);
    }
    target.DMHandle->WriteItem(new_no, copy);

    // Pages of a file with its own password, and every page when the key does not change, are
    // copied as stored; re-keying deciphers the others with the old volume key and enciphers them
    // with the new one.
    const bool rekey = change_encryption && rec.EncMethod == 0;
    const std::uint8_t source_enc_type = rec.EncMethod != 0 ? rec.EncMethod : PFMHandle->Header().EncMethod;
    const std::uint8_t new_enc_type = target.PFMHandle->Header().EncMethod;
    TFFPage page;
    PFMHandle->AllocPageBuffer(page);
    for (std::int32_t i = 0; i < page_count; ++i) {
        page.Header = TPageHeader{};
        std::fill(page.Data.begin(), page.Data.end(), std::byte{0});
        bool read = false;
        try {
            read = PFMHandle->ReadPage(page, old_pages[i], data_size, "", !rekey);
            if (!read) {
                FLastError = PFMHandle->LastError();
            } else if (!IsFileDataPage(page, source_enc_type)) {
                read = false;
                FLastError = kKSFSNotFileData;
            }
        } catch (const std::exception&) {
            FLastError = kKSFSRebuildReadException;
        }
        if (!read && delete_corrupted) {
            target.RemoveFile(new_no);
            log += deleted_line;
            return false;
        }
        if (!read) log += "File " + Quoted(path) + " page " + std::to_string(i) + " damaged" + kLineBreak;
        bool written = false;
        if (rekey && read) {
            page.Header.NextPageNo = -1;
            page.Header.PageType = kFileDataPageType;
            page.Header.EncType = new_enc_type;
            page.Header.CrcType = 0;
            written = target.PFMHandle->WritePage(page, new_pages[i], data_size, "", PageWrite::Fresh);
        } else {
            // As stored: the data unchanged with its EncType (a zero-filled page stays plain), and
            // a damaged page keeps its stored checksum so that reading it still reports the damage.
            // A page that did not read at all (lost with its part) has a zero header that fits
            // its zero bytes: it gets a checksum that cannot fit, never passes for zeros.
            const TPageHeader stored = page.Header;
            page.Header.NextPageNo = -1;
            page.Header.PageType = kFileDataPageType;
            page.Header.EncType = 0;
            page.Header.CrcType = 0;
            written = target.PFMHandle->WritePage(page, new_pages[i], data_size, "", PageWrite::Fresh);
            page.Header.EncType = stored.EncType;
            if (!read) {
                const std::uint32_t fitting = page.Header.CRC;
                page.Header.CRC = stored.CRC;
                page.Header.CrcType = stored.CrcType;
                if (VerifyChecksum(page.Data.data(), static_cast<std::size_t>(data_size), stored.CrcType, stored.CRC)) {
                    page.Header.CRC = ~fitting;
                    page.Header.CrcType = 0;
                }
            }
            written = written && target.PFMHandle->WritePage(page, new_pages[i], 0, "", PageWrite::Fresh);
        }
        if (!written) {
            target.DiskFull(kKSFSDiskFull);
            throw Exception("Not enough space");
        }
        FProgress += 1;
        if (!ReportProgress()) break;
    }
    if (rekey) SecureWipe(page.Data.data(), page.Data.size());
    return true;
}

bool TKSingleFileSystem::ReportProgress() {
    if (OnProgress) OnProgress(*this, FProgressMax > 0 ? 100.0 * FProgress / FProgressMax : 0, FCancel);
    return !FCancel;
}

bool TKSingleFileSystem::SwapIn(const std::string& real_name, const std::string& new_name,
                                std::string_view new_password) {
    const std::string old_password = FPassword;
    const std::uint32_t mode = FOpenMode == kFileModeCreate ? (fmOpenReadWrite | fmShareExclusive) : FOpenMode;
    const std::optional<DiskFileInfo> old_info = GetDiskFileInfo(real_name);
    std::vector<std::string> old_later_parts;
    for (std::size_t i = 1; i < PFMHandle->File().PartCount(); ++i)
        old_later_parts.push_back(PFMHandle->File().PartFile(i).FileName());
    const std::vector<std::string> new_parts = PartNames(new_name);
    CloseVolume();
    // The rebuilt chain's later parts carry unused names of the real file's numbering (see
    // SetPartStem), so one rename of its first part over the real file replaces the old volume by
    // the new one: a kill before it leaves the old volume and a private leftover, a kill after it
    // the new volume and old parts that no chain names any more; the next writable opening
    // deletes either. The new files take the old owner before the move and its permissions after
    // it: until then they are readable by their owner only.
    if (old_info)
        for (const std::string& part : new_parts) SetDiskFileOwner(part, *old_info);
    if (ReplaceDiskFile(new_name, real_name)) {
        TPageJournal::DeleteFor(new_name);
        for (const std::string& part : old_later_parts)
            if (std::find(new_parts.begin(), new_parts.end(), part) == new_parts.end()) DeleteDiskFile(part);
        if (old_info)
            for (const std::string& part : PartNames(real_name)) SetDiskFileMode(part, old_info->mode);
        // The old volume is gone; the new one opened before the move.
        OpenVolume(mode, false, new_password, {}, {}, kMinPageSize, 1, -1);
        FOpenMode = mode;
        return true;
    }
    // The new volume goes: it may be a plain copy.
    DiscardRebuilt(new_name);
    OpenVolume(mode, false, old_password, {}, {}, kMinPageSize, 1, -1);
    FOpenMode = mode;
    return false;
}

// ---- Free functions ----------------------------------------------------------------------------

namespace {

// Opens the part chain of a volume for reading, shared with other readers as an opened volume is.
// False when it is no volume; VolumeInUse when another opener writes it.
bool OpenChainForReading(TKSFSHugeFile& file) {
    file.SetSharing(FileShare::DenyWrite, VolumeOpenWait());
    if (file.Open(false, false)) return true;
    if (file.Busy()) throw VolumeInUse(file.FileName());
    return false;
}

}  // namespace

bool IsKSFSFile(const std::string& FileName) {
    try {
        // Only the part headers are read: whoever holds the volume does not stop the glance. A
        // chain that lost a part still holds a volume: it opens read only.
        TKSFSHugeFile file(FileName, true, false, false, -1);
        file.SetSharing(FileShare::Unchecked, {});
        return file.Open(false, true);
    } catch (const std::exception&) {
        return false;
    }
}

bool IsKSFSFileEncrypted(const std::string& FileName) {
    TPageFileManager pfm(FileName, fmOpenRead | fmShareDenyNone, {}, {}, {}, false, kMinPageSize, 1, -1);
    return pfm.Header().EncMethod != 0;
}

bool IsKSFSPasswordValid(const std::string& FileName, std::string_view Password) {
    TPageFileManager pfm(FileName, fmOpenRead | fmShareDenyNone, Password, {}, {}, false, kMinPageSize, 1, -1);
    return PasswordOpensVolume(pfm, Password);
}

bool DeleteKSFSFile(const std::string& FileName) {
    TKSFSHugeFile file(FileName, false, true, false, -1);
    if (!file.DeleteFile()) return false;
    TPageJournal::DeleteFor(FileName);
    return true;
}

bool RenameKSFSFile(const std::string& FileName, const std::string& NewName) {
    TKSFSHugeFile file(FileName, false, false, false, -1);
    if (!file.RenameFile(NewName)) return false;
    TPageJournal::RenameFor(FileName, NewName);
    return true;
}

void MakeSFX(const std::string& VolumeFileName, const std::string& SFXStubFileName, const std::string& TargetFileName) {
    if (SFXStubFileName.empty()) throw Exception("MakeSFX - SFXStub file name is blank");
    TKSFSDiskFile stub(SFXStubFileName, true, false);
    if (!IsRegularDiskFile(SFXStubFileName) || !stub.Open(false))
        throw Exception("MakeSFX - Cannot open file " + SFXStubFileName);
    TKSFSHugeFile volume(VolumeFileName, true, false, false, -1);
    bool opened = false;
    try {
        opened = DiskFileExists(VolumeFileName) && OpenChainForReading(volume);
    } catch (const VolumeInUse&) {
        throw;
    } catch (const std::exception&) {
        opened = false;
    }
    if (!opened) throw Exception("MakeSFX - Cannot open file " + VolumeFileName);
    // Creating the target empties it: it must be neither the stub nor a file of the volume.
    if (SameDiskFile(TargetFileName, SFXStubFileName) || IsPartOf(TargetFileName, volume))
        throw Exception("MakeSFX - the target is a source file, file name = " + TargetFileName);
    TKSFSDiskFile target(TargetFileName, false, false);
    if (!target.Open(true)) throw Exception("MakeSFX - Cannot create file " + TargetFileName);
    target.CopyFrom(stub, 0);
    volume.SaveToStream(target);
    target.FlushBuffers();
    target.Close();
}

}  // namespace kelo
