// TKSingleFileSystem: the public face of a volume, a small file system inside one file (or a
// chain of part files, or a program with the volume appended): files with per-handle positions,
// folders, optional encryption of the whole volume and of single files, rebuild (repair) and
// change of password. Built on the page file, free-space, directory and page-map managers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "volume/DIRManager.h"
#include "volume/FreeSpaceManager.h"
#include "volume/KSFSArrays.h"
#include "volume/KSFSFile.h"
#include "volume/PageFileManager.h"
#include "volume/UserFilePageMapManager.h"

namespace kelo {

// Compression levels of a volume. The constructors accept one but neither store it (the header
// byte CompressionLevel stays 0) nor compress anything: table data is compressed by the engine.
enum TKSFSCompressionLevel : std::uint8_t {
    ksfsNone,
    zlibFastest,
    zlibNormal,
    ppmNormal,
    ppmMax,
    zlibMax,
    ppmFastest,
    bzipFastest,
    bzipNormal,
    bzipMax
};

// Codes left in FLastError by the file operations, beside the page codes of TPageFileManager
// (-7 .. -13). 0 = success.
constexpr std::int32_t kKSFSHandleNotFound = -6;         // FileSetSize on a handle that does not exist
constexpr std::int32_t kKSFSSwapFailed = -15;            // a rebuild could not put the new volume in place;
                                                         // the old one was reopened
constexpr std::int32_t kKSFSCannotReplaceFile = -16;     // FileCreate could not delete the existing file
constexpr std::int32_t kKSFSDiskFull = -17;              // the volume could not grow
constexpr std::int32_t kKSFSRebuildNoPages = -18;        // a rebuild found no pages for a file
constexpr std::int32_t kKSFSRebuildReadException = -19;  // a rebuild hit an exception reading a page
constexpr std::int32_t kKSFSWriteRefused = -20;          // a change through a handle opened for reading,
                                                         // or any change of a read-only volume
constexpr std::int32_t kKSFSOutOfRange = -21;            // a negative position, or an end beyond
                                                         // page data size * (2^31 - 1)
constexpr std::int32_t kKSFSPasswordRequired = -22;      // the file's own password was not given
constexpr std::int32_t kKSFSFileBusy = -23;              // the file (or, for a rebuild, some file) is open
constexpr std::int32_t kKSFSNotFileData = -25;           // a page of the file's map is not its data
                                                          // (see IsFileDataPage): damage

class TKSingleFileSystem;

// A read met a page of the file that cannot be read: its checksum fails, the byte file ends
// before it, it does not decipher, or it is not the file's data. Code() is the page code (also
// left in LastError). "TKSingleFileSystem.FileRead - page <PageNo> of the file is damaged, code <Code>".
class FileDamaged : public Exception {
public:
    FileDamaged(std::int32_t page_no, std::int32_t code);
    std::int32_t PageNo() const { return page_no_; }
    std::int32_t Code() const { return code_; }

private:
    std::int32_t page_no_;
    std::int32_t code_;
};

using TKSFSProgressEvent = std::function<void(TKSingleFileSystem& Sender, double PercentDone, bool& Cancel)>;
using TKSFSFileProgressEvent =
    std::function<void(TKSingleFileSystem& Sender, double PercentDone, const std::string& FileName)>;
using TKSFSOverwritePromptEvent = std::function<void(TKSingleFileSystem& Sender, const std::string& ExistsingFileName,
                                                     const std::string& NewFileName, bool& bOverwrite)>;
using TKSFSDiskFullEvent = std::function<void(TKSingleFileSystem& Sender)>;
// Asked when a file's own password does not open it: NewPassword receives the password to try,
// SkipFile = true gives up.
using TKSFSOnPasswordEvent = std::function<void(TKSingleFileSystem& Sender, const std::string& FileName,
                                                std::string& NewPassword, bool& SkipFile)>;

// One open handle (memory only). Key is the file's own key when it has a password, else empty.
struct TUserFileHandle {
    std::int32_t FileID = -1;  // the directory record number
    std::int64_t Position = 0;
    std::uint32_t Mode = 0;  // the open mode word
    std::string Key;
    TUserFileHandle() = default;
    TUserFileHandle(const TUserFileHandle&) = delete;
    TUserFileHandle& operator=(const TUserFileHandle&) = delete;
    ~TUserFileHandle();
};

// Several threads may share one volume: every public operation holds the volume's re-entrant
// lock, so operations run one after another. LastError is that of the last operation of any
// thread, and the current folder is shared: a thread that relies on either, or that works on the
// managers directly, holds LockSection() around its calls.
class TKSingleFileSystem {
public:
    // Opens, or with Mode kFileModeCreate creates, a volume on disk with 4096-byte pages and 8
    // pages per extent. An encrypted volume opened with a wrong password raises
    // "TKSingleFileSystem.Create - invalid password specified, file name = \"<FileName>\"".
    TKSingleFileSystem(const std::string& FileName, std::uint32_t Mode, std::string_view Password,
                       std::string_view Question, std::string_view Answer,
                       TKSFSCompressionLevel DefaultCompressionLevel);
    // The full form. In memory, creating over an existing file loads it instead (mode 2).
    // PartFileSize -1 takes the default for the drive.
    TKSingleFileSystem(const std::string& FileName, std::uint32_t Mode, bool InMemoryMode, std::string_view Password,
                       std::string_view Question, std::string_view Answer,
                       TKSFSCompressionLevel DefaultCompressionLevel, std::int32_t PageSize,
                       std::int32_t ExtentPageCount, std::int64_t PartFileSize);

private:
    struct SalvageTag {
        explicit SalvageTag() = default;
    };

public:
    // Opens the volume for Repair, for reading and writing, exclusively. When its directory does
    // not load, what still reads of it is salvaged instead (see DirectoryLoad::Salvage): the
    // volume is then read only (and still held alone), and Repair rebuilds it from what was
    // salvaged, with the files whose page maps no record names any more in "\lost+found".
    static std::unique_ptr<TKSingleFileSystem> OpenForRepair(const std::string& FileName, std::string_view Password);
    TKSingleFileSystem(const std::string& FileName, std::string_view Password, SalvageTag);
    ~TKSingleFileSystem();
    TKSingleFileSystem(const TKSingleFileSystem&) = delete;
    TKSingleFileSystem& operator=(const TKSingleFileSystem&) = delete;

    // Files. Names are paths inside the volume, resolved against the current folder.
    // FileCreate replaces an existing file of that name (which needs its own password when it
    // has one, given as Password); returns the record number or a negative code.
    std::int32_t FileCreate(std::string_view FileName, std::string_view Password = {}, std::string_view Question = {},
                            std::string_view Answer = {});
    // Mode kFileModeCreate creates the file first. A file whose own password Password does not
    // open is asked for through OnPassword until it opens or SkipFile; without a handler the open
    // fails. Returns the new handle number or -1.
    std::int32_t FileOpen(std::string_view FileName, std::uint32_t Mode, std::string_view Password = {},
                          std::string_view Question = {}, std::string_view Answer = {});
    void FileClose(std::int32_t Handle);
    // Returns the bytes read; 0 at the end or for a bad handle. A page of the file that cannot be
    // read raises FileDamaged, so damage is never taken for the end of the file; the position is
    // then unchanged and the buffer's content undefined.
    std::int32_t FileRead(std::int32_t Handle, void* Buffer, std::int32_t Count);
    // Returns the bytes written. Refused (0): a handle opened for reading or a read-only volume
    // (kKSFSWriteRefused), an end beyond the largest file (kKSFSOutOfRange).
    std::int32_t FileWrite(std::int32_t Handle, const void* Buffer, std::int32_t Count);
    // Origin 0 from the start, 1 from the position, 2 from the end. Returns the new position, 0
    // for a bad handle, or kKSFSOutOfRange (position unchanged) for a negative result.
    std::int64_t FileSeek(std::int32_t Handle, std::int64_t Offset, std::int32_t Origin);
    // Returns Size with the position moved there, or a negative code.
    std::int64_t FileSetSize(std::int32_t Handle, std::int64_t Size);
    // Forces everything written to the volume onto the disk.
    void FlushFileBuffers(std::int32_t Handle);
    // Local DOS date-time of the last modification, -1 when missing.
    std::int32_t FileGetDate(std::int32_t Handle);
    std::int32_t FileSetDate(std::int32_t Handle, std::int32_t Age);

    // Whole-or-nothing replacement (or creation) of the file FileName: BeginFileReplace makes a
    // hidden temporary file in its folder and returns a handle on it (-1 and FLastError when the
    // volume is read only, FileName is a folder, open (kKSFSFileBusy) or protected by a password
    // that Password does not open; a bad name raises). The content is written through the handle;
    // CommitFileReplace puts it in place of FileName in one directory write and frees the old
    // pages after; AbortFileReplace (or a failed commit) deletes the temporary file and leaves
    // FileName as it was. A writer killed before the commit's directory write leaves the old
    // file; the next writable open deletes the temporary one (and finishes a commit killed after
    // that write). Searches never list a temporary file.
    std::int32_t BeginFileReplace(std::string_view FileName, std::string_view Password = {});
    bool CommitFileReplace(std::int32_t Handle);
    void AbortFileReplace(std::int32_t Handle);

    // Refused for a missing or open file, a folder (see RemoveDir), a read-only volume, and a
    // file with its own password unless Password opens it.
    bool DeleteFile(std::string_view FileName, std::string_view Password = {});
    bool RenameFile(std::string_view OldName, std::string_view NewName, std::string_view Password = {});
    bool FileExists(std::string_view FileName);
    std::uint32_t FileGetAttr(std::string_view FileName);
    // 0 or -1. The directory bit follows the entry's kind whatever Attr says.
    std::int32_t FileSetAttr(std::string_view FileName, std::uint32_t Attr, std::string_view Password = {});
    std::int32_t FileAge(std::string_view FileName);
    std::int32_t FindFirst(std::string_view Path, std::uint32_t Attr, TSearchRec& F);
    std::int32_t FindNext(TSearchRec& F);
    void FindClose(TSearchRec& F);
    bool IsFileEncrypted(std::string_view FileName);
    bool IsPasswordValid(std::string_view FileName, std::string_view Password);
    std::string GetControlQuestion(std::string_view FileName);
    bool RestorePasswordByControlAnswer(std::string_view FileName, std::string_view Answer, std::string& Password);

    // Folders.
    bool ForceDirectories(std::string_view Dir);
    bool DirectoryExists(std::string_view Dir);
    bool RemoveDir(std::string_view Dir);
    bool SetCurrentDir(std::string_view Dir);
    const std::string& GetCurrentDir() const;

    // Rebuilds the volume into a new file and puts it in place of the old one. Log receives one
    // line (ending CR LF) per problem. false when read only (unless opened by OpenForRepair), in
    // memory, files are open, or the rebuild failed; the old volume is then unchanged. Entries
    // that cannot keep their place (a name that breaks the naming rules, a lost folder, a folder
    // cycle) are restored elsewhere and logged; map chains in use that no file reaches become
    // files "\lost+found\page N" (N the first map page) of whole pages.
    // A volume kept read only because part of its byte file is lost, or its parts are too small
    // for its header (OpenProblem), is rebuilt from what is left; the log names the problem.
    bool Repair(std::string& Log, bool DeleteCorruptedFiles);
    // A new password re-enciphers every page under a new key (an empty one leaves the pages
    // plain); the same password only changes the control question and answer. A password or
    // question that a password header cannot hold raises (see CheckPasswordHeaderInput) before
    // anything changes.
    bool ChangeEncryption(std::string_view newPassword, std::string_view newQuestion, std::string_view newAnswer);
    // The volume's control question.
    std::string GetControlQuestion() const;
    std::int64_t DiskSize() const;
    // A 280-byte part header and the whole logical content.
    void SaveToStream(TKSFSAbstractFile& Stream);
    // The same into a new disk file; a target that is a file of this volume is refused.
    void SaveToFile(const std::string& FileName);

    bool InMemory() const;
    void SetInMemory(bool Value);
    bool IsKSFSRelativeOffsets() const { return FIsKSFSRelativeOffsets; }
    bool Encrypted() const;
    const std::string& Password() const { return FPassword; }
    std::string ControlQuestion() const { return GetControlQuestion(); }
    bool ReadOnly() const { return FReadOnly; }
    // Why a volume asked for writing (or opened by OpenForRepair) opened read only: a part of its
    // byte file is missing or cut short and pages in use were in it ("part \"a.kdb1\" is missing:
    // pages from 4096 on are lost"), or its first part cannot hold the volume header (see
    // TPageFileManager::ReadOnlyReason). Empty otherwise.
    const std::string& OpenProblem() const { return FOpenProblem; }
    bool Exclusive() const { return FExclusive; }
    const std::string& FileName() const { return FFileName; }
    std::int32_t LastError() const { return FLastError; }
    // Why the page journal does not protect this volume against a killed writer, empty when it
    // does (see TPageFileManager::JournalWarning).
    const std::string& JournalWarning() const { return PFMHandle->JournalWarning(); }

    std::recursive_mutex& LockSection() const { return FLockSection; }
    // The managers under the volume, for the tools that inspect and check it.
    TPageFileManager& PageFileManager() { return *PFMHandle; }
    TFreeSpaceManager& FreeSpaceManager() { return *FSMHandle; }
    TDIRManager& DIRManager() { return *DMHandle; }
    TUserFilePageMapManager& PageMapManager() { return *UFMHandle; }

    TKSFSFileProgressEvent OnFileProgress;  // part of the interface; the volume never fires it
    TKSFSProgressEvent OnProgress;
    TKSFSOverwritePromptEvent OnOverwritePrompt;  // part of the interface; the volume never fires it
    TKSFSDiskFullEvent OnDiskFull;
    TKSFSOnPasswordEvent OnPassword;

private:
    void OpenVolume(std::uint32_t mode, bool in_memory, std::string_view password, std::string_view question,
                    std::string_view answer, std::int32_t page_size, std::int32_t extent_page_count,
                    std::int64_t part_file_size, DirectoryLoad directory_load = DirectoryLoad::Strict);
    void CloseVolume();
    TUserFileHandle* FindHandle(std::int32_t handle) const;
    bool CanWrite(const TUserFileHandle& handle);
    void DiskFull(std::int32_t code);
    // The record of path when it is a file (not a folder); -1 otherwise.
    std::int32_t FindFile(std::string_view path) const;
    // Checks the volume write permission and the file's own password; sets FLastError.
    bool MayChange(std::int32_t item_no, std::string_view password);
    // Marks the record deleted and returns its pages, in the order that survives a crash.
    void RemoveFile(std::int32_t item_no);
    // Marks the record deleted without touching its pages.
    void DropRecord(std::int32_t item_no);
    // Deletes or finishes the replacements a killed writer left (see BeginFileReplace).
    void FinishReplacements();
    void Flush();
    bool InternalRepair(std::string& Log, bool DeleteCorruptedFiles, std::string_view newPassword,
                        std::string_view newQuestion, std::string_view newAnswer, bool ChangeEncryption);
    void RebuildInto(TKSingleFileSystem& target, std::string& log, bool delete_corrupted, bool change_encryption);
    // Forces folder path for the record item_no of the volume being rebuilt; logs a failure.
    bool ForceFolder(std::int32_t item_no, const std::string& path, std::string& log);
    // Copies the file of rec (record item_no, -1 for none) to path in target; false when it was
    // dropped (logged).
    bool CopyFile(TKSingleFileSystem& target, const TDirectoryElement& rec, std::int32_t item_no,
                  const std::string& path, std::string& log, bool delete_corrupted, bool change_encryption);
    // Copies every map chain in use that no record reaches into "\lost+found".
    void RecoverLostFiles(TKSingleFileSystem& target, std::string& log, bool delete_corrupted);
    // Puts the volume new_name in the place of real_name (the volume file, links resolved) and
    // reopens it; false (FLastError untouched) with the old volume reopened and new_name deleted.
    bool SwapIn(const std::string& real_name, const std::string& new_name, std::string_view new_password);
    // Fires OnProgress with FProgress / FProgressMax; false once the rebuild is cancelled.
    bool ReportProgress();

    // Owned managers, declared so that they are freed in the order page-map, directory,
    // free-space, page file.
    std::unique_ptr<TPageFileManager> PFMHandle;
    std::unique_ptr<TFreeSpaceManager> FSMHandle;
    std::unique_ptr<TDIRManager> DMHandle;
    std::unique_ptr<TUserFilePageMapManager> UFMHandle;
    TSortedPtrArray<TUserFileHandle> FFileHandles;
    bool FReadOnly = false;
    bool FExclusive = false;
    bool FCancel = false;
    double FProgress = 0;     // steps of a rebuild done: one per directory record, one per page copied
    double FProgressMax = 0;  // all its steps
    bool FSalvaged = false;  // the directory was salvaged: read only, for Repair
    std::string FPassword;
    std::string FFileName;
    std::uint32_t FOpenMode = 0;
    bool FIsKSFSRelativeOffsets = true;
    std::int32_t FLastError = 0;
    mutable std::recursive_mutex FLockSection;
    std::string FOpenProblem;
    std::map<std::int32_t, std::string> FReplacements;  // handle of a temporary file -> the file it replaces
};

// Whether a directory record is the temporary file of a replacement in progress (see
// BeginFileReplace): no file yet, deleted or finished by the next writable open.
bool IsReplacementRecord(const TDirectoryElement& e);

// Free functions on volume files by name; each opens what it needs read only and closes it again.
// A volume that another opener writes raises VolumeInUse (after VolumeOpenWait()) where a
// question about its content cannot be answered; DeleteKSFSFile and RenameKSFSFile then fail;
// IsKSFSFile reads only the part headers and answers whoever holds the volume.
bool IsKSFSFile(const std::string& FileName);
bool IsKSFSFileEncrypted(const std::string& FileName);
// True when the volume is not encrypted or Password opens it.
bool IsKSFSPasswordValid(const std::string& FileName, std::string_view Password);
// Delete or rename every part of a volume; the volume stays in its directory.
bool DeleteKSFSFile(const std::string& FileName);
bool RenameKSFSFile(const std::string& FileName, const std::string& NewName);
// Writes the stub program followed by the volume into TargetFileName; the result opens as the
// volume. A target that is the stub or a file of the volume is refused.
void MakeSFX(const std::string& VolumeFileName, const std::string& SFXStubFileName, const std::string& TargetFileName);

}  // namespace kelo
