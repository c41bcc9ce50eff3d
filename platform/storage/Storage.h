// Structured storage: compound files (OLE2 "docfiles") and memory streams.
//
// What is provided:
//   - StgIsStorageFile, StgOpenStorage and StgOpenStorageOnMemory open a compound file of version 3
//     (512-byte sectors) or 4 (4096-byte sectors) and give its root IStorage;
//   - IStorage lists its elements (EnumElements), opens streams and sub-storages by name (names are
//     compared case-insensitively, as compound files require) and reports itself (Stat);
//   - IStream of a compound file reads, seeks, reports itself and rewrites bytes inside the stream's
//     existing size; such writes go through to the file at once and are flushed to disk by Commit
//     and by the last Release. SetSize grows a stream that lies in regular sectors (4096 bytes and
//     more): its new sectors are added at the end of the file. Streams and storages are never
//     created, shrunk, renamed or removed.
//   - CreateStreamOnHGlobal and CreateStreamOnBytes give growable memory streams.
//
// Every structure of a compound file is checked before use: a broken file gives STG_E_DOCFILECORRUPT
// (or STG_E_INVALIDHEADER for a bad header), never a crash, a hang or a read outside the file.
//
// Sharing of files opened with StgOpenStorage is an advisory lock (flock) on the file, so it holds
// between objects of one process and between processes that use these calls:
//   STGM_READ | STGM_SHARE_DENY_NONE      no lock; the file's content at open is read into memory
//                                          and is what the storage shows until it is released;
//   STGM_READ | STGM_SHARE_DENY_WRITE     shared lock: other shared readers may open it too;
//   STGM_READ | STGM_SHARE_EXCLUSIVE      exclusive lock (also for STGM_SHARE_DENY_READ);
//   STGM_READWRITE | STGM_SHARE_EXCLUSIVE exclusive lock; streams may be rewritten in place.
// A conflicting open fails with STG_E_SHAREVIOLATION. No sharing flag at all counts as
// STGM_SHARE_DENY_NONE. Transacted, priority and creating modes are refused with STG_E_INVALIDFLAG.
// A deny-none reader takes no lock, so it neither waits for nor hinders an exclusive opener.
//
// Paths are native paths in UTF-16; they are opened as UTF-8 byte strings.
#pragma once

#include "platform/oleaut/Unknown.h"
#include "platform/oleaut/WinTypes.h"

#include <cstddef>
#include <vector>

// Access, sharing and creation flags (grfMode).
constexpr DWORD STGM_DIRECT = 0x00000000;
constexpr DWORD STGM_TRANSACTED = 0x00010000;
constexpr DWORD STGM_SIMPLE = 0x08000000;
constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
constexpr DWORD STGM_PRIORITY = 0x00040000;
constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;
constexpr DWORD STGM_NOSCRATCH = 0x00100000;
constexpr DWORD STGM_CREATE = 0x00001000;
constexpr DWORD STGM_CONVERT = 0x00020000;
constexpr DWORD STGM_FAILIFTHERE = 0x00000000;
constexpr DWORD STGM_NOSNAPSHOT = 0x00200000;
constexpr DWORD STGM_DIRECT_SWMR = 0x00400000;

// Element types of STATSTG::type.
constexpr DWORD STGTY_STORAGE = 1;
constexpr DWORD STGTY_STREAM = 2;
constexpr DWORD STGTY_LOCKBYTES = 3;
constexpr DWORD STGTY_PROPERTY = 4;

// Stat flags.
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD STATFLAG_NOOPEN = 2;

// Seek origins.
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

// Commit flags.
constexpr DWORD STGC_DEFAULT = 0;
constexpr DWORD STGC_OVERWRITE = 1;
constexpr DWORD STGC_ONLYIFCURRENT = 2;
constexpr DWORD STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE = 4;
constexpr DWORD STGC_CONSOLIDATE = 8;

// Description of a storage or stream. pwcsName, when set, is allocated by the call that filled the
// record and is freed by the caller with StorageFreeName.
struct STATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

using SNB = OLECHAR**;

inline constexpr IID IID_ISequentialStream = {
    0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3A}};
inline constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IStorage = {0x0000000B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumSTATSTG = {0x0000000D, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct ISequentialStream : IUnknown {
    // Reads up to cb bytes from the current position; *pcbRead (may be null) gets the count, which is
    // less than cb only at the end of the stream.
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    // Writes cb bytes at the current position; *pcbWritten (may be null) gets the count.
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;

  protected:
    ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
    virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER libNewSize) = 0;
    virtual HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) = 0;
    virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
    virtual HRESULT Clone(IStream** ppstm) = 0;

  protected:
    ~IStream() = default;
};
using LPSTREAM = IStream*;

struct IEnumSTATSTG : IUnknown {
    // Gives up to celt records; S_OK when all celt were given, else S_FALSE. pceltFetched may be
    // null only when celt is 1.
    virtual HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumSTATSTG** ppenum) = 0;

  protected:
    ~IEnumSTATSTG() = default;
};

struct IStorage : IUnknown {
    virtual HRESULT CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                 IStream** ppstm) = 0;
    virtual HRESULT OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                               IStream** ppstm) = 0;
    virtual HRESULT CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                  IStorage** ppstg) = 0;
    virtual HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                DWORD reserved, IStorage** ppstg) = 0;
    virtual HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) = 0;
    virtual HRESULT MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                                  DWORD grfFlags) = 0;
    virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) = 0;
    virtual HRESULT DestroyElement(const OLECHAR* pwcsName) = 0;
    virtual HRESULT RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) = 0;
    virtual HRESULT SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                    const FILETIME* pmtime) = 0;
    virtual HRESULT SetClass(REFCLSID clsid) = 0;
    virtual HRESULT SetStateBits(DWORD grfStateBits, DWORD grfMask) = 0;
    virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;

  protected:
    ~IStorage() = default;
};
using LPSTORAGE = IStorage*;

// S_OK when the file is a compound file, S_FALSE when it is not, STG_E_FILENOTFOUND (or another
// STG_E_ code) when it cannot be read.
HRESULT StgIsStorageFile(const WCHAR* pwcsName);

// Opens the compound file pwcsName (a native path in UTF-16) as its root storage. pstgPriority and
// snbExclude must be null and reserved 0. grfMode: see the table at the top of this file.
// Errors: STG_E_FILENOTFOUND, STG_E_PATHNOTFOUND, STG_E_ACCESSDENIED, STG_E_SHAREVIOLATION,
// STG_E_INVALIDFLAG, STG_E_FILEALREADYEXISTS (the file is not a compound file), STG_E_INVALIDHEADER,
// STG_E_DOCFILECORRUPT, STG_E_INSUFFICIENTMEMORY, STG_E_READFAULT.
HRESULT StgOpenStorage(const WCHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                       IStorage** ppstgOpen);

// Opens a compound file held in memory, read-only. The bytes are copied; the caller keeps its buffer.
HRESULT StgOpenStorageOnMemory(const void* pData, std::size_t cbData, IStorage** ppstgOpen);

// Frees a name that Stat or IEnumSTATSTG::Next allocated (malloc-compatible allocation); null is fine.
void StorageFreeName(LPOLESTR pwcsName);

// A growable memory stream, position 0. hGlobal must be null (the stream owns its memory);
// fDeleteOnRelease is accepted and has no further meaning. Clone is not supported.
HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm);

// A growable memory stream holding the given bytes, position 0.
HRESULT CreateStreamOnBytes(std::vector<BYTE> bytes, IStream** ppstm);
