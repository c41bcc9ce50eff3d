// The COM objects over a compound file: root and sub-storages, streams, element enumerators,
// and the calls that open a compound file.
#include "platform/storage/BulkMemory.h"
#include "platform/storage/CompoundFile.h"
#include "platform/storage/Storage.h"
#include "platform/storage/StreamHelpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dcs::storage
{
namespace
{

// One opened compound file: its bytes as read at open, the parsed structure and, while a lock is held
// or the file is open for writing, the file itself. Shared by the storages and streams made from it.
struct Document {
    // The destination of the preads in ReadWholeFile and the source of every stream Read, so reads
    // do not go back to the file after open.
    BulkVector<BYTE> image; // a bulk buffer: read whole right after it is made
    // Parsed from image by MakeRoot, and again by SetSize once the image has grown. Entry,
    // FindChild and LayoutOfStream answer from it.
    CompoundFile file;
    std::u16string name; // the path given to StgOpenStorage; empty for a file in memory
    int fd = -1;         // open while the document holds a lock or may write
    // Set once at open and left false for a document in memory; the streams' Write and SetSize
    // refuse while it is false.
    bool writable = false;
    // Set when a write has reached the file and cleared only by a successful sync in Flush.
    bool dirty = false;
    std::mutex mutex; // guards image, dirty and the file's bytes

    // Runs when the last storage, stream or enumerator lets go of its DocumentPtr, so the file and
    // its lock outlive the root storage if a stream is still open.
    ~Document()
    {
        if (fd >= 0) {
            // A failed sync cannot be reported from here; a caller who needs the result must call
            // Commit, which goes through Flush.
            if (dirty) ::fdatasync(fd);
            ::close(fd); // also drops the lock
        }
    }

    // Written bytes are already in the file by the time this is called, so all that is left is
    // forcing them to disk. A document with no file, no write access or no changes succeeds at
    // once.
    HRESULT Flush()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd < 0 || !writable || !dirty) return S_OK;
        // Returning before dirty is cleared means the next Flush, or the destructor, tries the
        // sync again.
        if (::fdatasync(fd) != 0) return STG_E_WRITEFAULT;
        dirty = false;
        return S_OK;
    }
};

using DocumentPtr = std::shared_ptr<Document>;

// Shared by both Stat methods and by ElementEnum::Next. The name is passed apart from the entry
// because the root storage may report the path it was opened with. ok turns false only when the
// name could not be allocated; with a name, the caller owns pwcsName and must free it.
void FillStat(const DirEntry& e, const std::u16string& name, DWORD grfMode, DWORD flag, STATSTG& st, bool& ok)
{
    // Leaves pwcsName null when STATFLAG_NONAME is given, and clears the STATSTG members that are
    // not set below.
    std::memset(&st, 0, sizeof st);
    ok = true;
    if (!(flag & STATFLAG_NONAME)) {
        st.pwcsName = AllocName(name);
        ok = st.pwcsName != nullptr;
    }
    st.type = e.type == EntryType::Stream ? STGTY_STREAM : STGTY_STORAGE;
    // The size counts only for streams; a storage reports 0 whatever its entry holds.
    st.cbSize.QuadPart = e.type == EntryType::Stream ? e.size : 0;
    st.mtime = e.mtime;
    st.ctime = e.ctime;
    st.grfMode = grfMode;
    st.clsid = e.clsid;
    st.grfStateBits = e.stateBits;
}

// Checks grfMode of an open call; `write` tells whether it asks for writing.
HRESULT CheckMode(DWORD grfMode, bool& write, DWORD& share)
{
    // Two access bits and three sharing bits. A mode such as 0x1012 has a bit outside 0x73 and is
    // refused, while 0x12 passes and gives write = true and share = 0x10.
    constexpr DWORD kKnown = 0x3 | 0x70;
    if ((grfMode & ~kKnown) != 0 || (grfMode & 0x3) == 0x3) return STG_E_INVALIDFLAG;
    share = grfMode & 0x70;
    // The mask alone lets 0x50, 0x60 and 0x70 through, which are not sharing modes. A share of 0
    // is accepted.
    if (share > STGM_SHARE_DENY_NONE) return STG_E_INVALIDFLAG;
    write = (grfMode & 0x3) != STGM_READ;
    return S_OK;
}

class CompoundStream;
class ElementEnum;

// A light handle: an entry index plus a share in the document. Opening a child makes another
// handle on the same document, so the file is read once however many storages and streams are
// open.
class CompoundStorage final : public IStorage
{
  public:
    CompoundStorage(DocumentPtr doc, std::uint32_t entry, DWORD mode)
        : m_doc(std::move(doc)), m_entry(entry), m_mode(mode)
    {
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        // IStorage is the only interface besides IUnknown, and both give the same pointer, as COM
        // identity requires.
        if (riid == IID_IUnknown || riid == IID_IStorage) {
            *ppv = static_cast<IStorage*>(this);
            // The returned pointer is a new reference that the caller must release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refs.AddRefImpl(); }
    ULONG Release() override { return m_refs.ReleaseImpl(this); }

    HRESULT CreateStream(const OLECHAR*, DWORD, DWORD, DWORD, IStream** ppstm) override
    {
        // Out pointers are cleared on failure too, so a caller that ignores the result does not
        // use a stale pointer.
        if (ppstm) *ppstm = nullptr;
        return Unsupported();
    }
    HRESULT OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                       IStream** ppstm) override;
    HRESULT CreateStorage(const OLECHAR*, DWORD, DWORD, DWORD, IStorage** ppstg) override
    {
        if (ppstg) *ppstg = nullptr;
        return Unsupported();
    }
    HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                        IStorage** ppstg) override;
    HRESULT CopyTo(DWORD, const IID*, SNB, IStorage*) override { return STG_E_UNIMPLEMENTEDFUNCTION; }
    HRESULT MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override { return Unsupported(); }
    // The flags are ignored: stream writes go straight to the file, so committing means syncing
    // the whole document, not just this storage.
    HRESULT Commit(DWORD) override { return m_doc->Flush(); }
    // No changes are held back, so there is nothing to drop; bytes already written stay written.
    HRESULT Revert() override { return S_OK; }
    HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) override;
    HRESULT DestroyElement(const OLECHAR*) override { return Unsupported(); }
    HRESULT RenameElement(const OLECHAR*, const OLECHAR*) override { return Unsupported(); }
    HRESULT SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*, const FILETIME*) override
    {
        return Unsupported();
    }
    HRESULT SetClass(REFCLSID) override { return Unsupported(); }
    HRESULT SetStateBits(DWORD, DWORD) override { return Unsupported(); }
    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override
    {
        if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
        // STATFLAG_NOOPEN is accepted but changes nothing in what FillStat returns.
        if (grfStatFlag & ~(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
        const DirEntry& e = m_doc->file.Entry(m_entry);
        // Entry 0 is the root. It reports the path given at open, and falls back to its own entry
        // name for a document in memory, where no path was set.
        const std::u16string& name = (m_entry == 0 && !m_doc->name.empty()) ? m_doc->name : e.name;
        bool ok = true;
        FillStat(e, name, m_mode, grfStatFlag, *pstatstg, ok);
        return ok ? S_OK : STG_E_INSUFFICIENTMEMORY;
    }

  private:
    // Private, with RefCount as friend, so these objects must live on the heap and end through
    // Release; a local variable or a plain delete elsewhere does not compile.
    ~CompoundStorage() = default;
    friend class RefCount<CompoundStorage>;
    // Changes of the structure are not supported; a storage opened for reading refuses them as such.
    HRESULT Unsupported() const { return m_doc->writable ? STG_E_UNIMPLEMENTEDFUNCTION : STG_E_ACCESSDENIED; }

    RefCount<CompoundStorage> m_refs;
    DocumentPtr m_doc;
    // Index of this storage in the document's directory; MakeRoot uses 0, OpenStorage the index
    // from FindChild.
    std::uint32_t m_entry;
    // Kept only to be reported by Stat; write permission is decided by the document and the mode
    // of each open call.
    DWORD m_mode;
};

// Maps a position in the stream to places in the file through m_layout, worked out when the stream
// is opened. Reads copy from the document's image; writes change the file and then the image. Each
// object has its own position, while the bytes are shared with every other stream of the document.
class CompoundStream final : public IStream
{
  public:
    CompoundStream(DocumentPtr doc, std::uint32_t entry, std::shared_ptr<const StreamLayout> layout, DWORD mode)
        : m_doc(std::move(doc)), m_entry(entry), m_layout(std::move(layout)), m_mode(mode),
          m_writable((mode & 0x3) != STGM_READ)
    {
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refs.AddRefImpl(); }
    ULONG Release() override { return m_refs.ReleaseImpl(this); }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (pcbRead) *pcbRead = 0;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        const std::uint64_t size = m_layout->size;
        // At or past the end is not an error: S_OK with a count of 0. It also keeps the
        // subtraction below from wrapping and ForEachPiece from being asked for a range outside
        // the stream.
        if (m_position >= size || cb == 0) return S_OK;
        // Cuts the request at the end of the stream: with size 100, position 90 and cb 20, 10
        // bytes are read.
        const std::uint64_t count = std::min<std::uint64_t>(cb, size - m_position);
        // Keeps a Write through another stream of this document from changing the image halfway
        // through the copy.
        std::lock_guard<std::mutex> lock(m_doc->mutex);
        ForEachPiece(m_position, count, [&](std::uint64_t fileOffset, std::uint64_t done, std::uint64_t length) {
            std::memcpy(static_cast<BYTE*>(pv) + done, m_doc->image.data() + fileOffset, length);
            return true;
        });
        m_position += count;
        if (pcbRead) *pcbRead = static_cast<ULONG>(count);
        return S_OK;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        if (pcbWritten) *pcbWritten = 0;
        // Both must allow it: the mode this stream was opened with and the document's own access.
        if (!m_writable || !m_doc->writable) return STG_E_ACCESSDENIED;
        if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
        if (cb == 0) return S_OK;
        // The stream keeps its size: a write that would reach past its end writes nothing.
        const std::uint64_t size = m_layout->size;
        // The first test must come first, or size - m_position would wrap to a huge number. With
        // size 100 and position 90, 10 bytes fit and 11 are refused.
        if (m_position > size || cb > size - m_position) return STG_E_MEDIUMFULL;
        std::lock_guard<std::mutex> lock(m_doc->mutex);
        const auto* src = static_cast<const BYTE*>(pv);
        const bool ok =
            ForEachPiece(m_position, cb, [&](std::uint64_t fileOffset, std::uint64_t done, std::uint64_t length) {
                // File before image: a piece that fails to reach the file is not shown to later
                // reads.
                if (!WriteAll(m_doc->fd, src + done, length, fileOffset)) return false;
                std::memcpy(m_doc->image.data() + fileOffset, src + done, length);
                // Set for each piece, so that pieces written before a failing one are still synced
                // later.
                m_doc->dirty = true;
                return true;
            });
        // The position and the reported count stay as they were, even if earlier pieces have been
        // written.
        if (!ok) return STG_E_WRITEFAULT;
        m_position += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override
    {
        std::uint64_t target = 0;
        // The origin and range rules are in SeekTarget, shared with the memory stream; on failure
        // neither the position nor the caller's output changes.
        const HRESULT hr = SeekTarget(m_position, m_layout->size, dlibMove, dwOrigin, target);
        if (FAILED(hr)) return hr;
        m_position = target;
        if (plibNewPosition) plibNewPosition->QuadPart = target;
        return S_OK;
    }
    // A stream in regular sectors may grow (its new bytes are zero); it never shrinks, and a
    // stream in the mini stream keeps its size.
    HRESULT SetSize(ULARGE_INTEGER libNewSize) override
    {
        if (!m_writable || !m_doc->writable) return STG_E_ACCESSDENIED;
        // The current size is a no-op that succeeds, also for a stream that could not be grown.
        if (libNewSize.QuadPart == m_layout->size) return S_OK;
        std::lock_guard<std::mutex> lock(m_doc->mutex);
        try {
            // Growth is worked out on a copy, so an error from GrowStreamImage leaves the
            // document's image and the file as they were. For that time the image takes up memory
            // twice.
            std::vector<BYTE> image(m_doc->image.begin(), m_doc->image.end());
            // Everything from oldSize on is new and is written as one block; the part before it is
            // then rewritten whole, since the changed tables lie somewhere inside it.
            const std::size_t oldSize = image.size();
            HRESULT hr = m_doc->file.GrowStreamImage(m_entry, libNewSize.QuadPart, image);
            if (FAILED(hr)) return hr;
            // The added sectors first, then the tables that point to them.
            if (!WriteAll(m_doc->fd, image.data() + oldSize, image.size() - oldSize, oldSize) ||
                !WriteAll(m_doc->fd, image.data(), oldSize, 0))
                return STG_E_WRITEFAULT;
            m_doc->dirty = true;
            m_doc->image.assign(image.begin(), image.end());
            // The parsed structure still describes the old bytes, so it is rebuilt before the new
            // layout is asked for.
            hr = m_doc->file.Parse(m_doc->image.data(), m_doc->image.size());
            auto layout = std::make_shared<StreamLayout>();
            if (SUCCEEDED(hr)) hr = m_doc->file.LayoutOfStream(m_entry, *layout);
            if (FAILED(hr)) return hr;
            // Replaced as a whole, and only after both parsing and layout have succeeded; the
            // position does not move.
            m_layout = std::move(layout);
        } catch (const std::bad_alloc&) {
            return STG_E_INSUFFICIENTMEMORY;
        }
        return S_OK;
    }
    HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override
    {
        return CopyStream(this, pstm, cb, pcbRead, pcbWritten);
    }
    // A stream opened for reading has nothing of its own to sync and does not trigger a flush for
    // others.
    HRESULT Commit(DWORD) override { return m_writable ? m_doc->Flush() : S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override
    {
        if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
        if (grfStatFlag & ~(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFLAG;
        const DirEntry& e = m_doc->file.Entry(m_entry);
        bool ok = true;
        // Always the entry's own name, unlike the root storage. The size also comes from the
        // directory entry, not from m_layout.
        FillStat(e, e.name, m_mode, grfStatFlag, *pstatstg, ok);
        return ok ? S_OK : STG_E_INSUFFICIENTMEMORY;
    }
    // The clone shares the document and the layout and starts at the same position, but then moves
    // on its own.
    HRESULT Clone(IStream** ppstm) override
    {
        if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
        auto* copy = new (std::nothrow) CompoundStream(m_doc, m_entry, m_layout, m_mode);
        *ppstm = copy;
        // The out pointer is already null here, as the nothrow new gave null.
        if (copy == nullptr) return STG_E_INSUFFICIENTMEMORY;
        copy->m_position = m_position;
        return S_OK;
    }

  private:
    ~CompoundStream() = default;
    friend class RefCount<CompoundStream>;

    // Calls fn(file offset, bytes done so far, length) for each contiguous piece of the stream's bytes
    // [offset, offset + count), which lie inside the stream.
    template <class Fn> bool ForEachPiece(std::uint64_t offset, std::uint64_t count, Fn fn) const
    {
        // Relies on extents that are sorted by streamOffset, follow each other without gaps and
        // cover the stream. Callers must rule out an empty range first, as Read and Write do.
        const std::vector<Extent>& extents = m_layout->extents;
        // Finds the first extent that starts after offset; the one before it holds offset. With
        // extents at stream offsets 0 and 512, offset 500 finds the second and steps back to the
        // first.
        auto it = std::upper_bound(extents.begin(), extents.end(), offset,
                                   [](std::uint64_t pos, const Extent& e) { return pos < e.streamOffset; });
        --it; // extents start at 0, so the one holding `offset` exists
        std::uint64_t done = 0;
        while (done < count) {
            // Take extents of 512 bytes at file offsets 1024 and 4096, offset 500 and count 100.
            // The first round has within 500 and length 12 and calls fn(1524, 0, 12); the second
            // has within 0 and calls fn(4096, 12, 88).
            const std::uint64_t within = offset + done - it->streamOffset;
            const std::uint64_t length = std::min(it->length - within, count - done);
            // A false from fn ends the walk at once; pieces already handled are not undone.
            if (!fn(it->fileOffset + within, done, length)) return false;
            done += length;
            ++it;
        }
        return true;
    }

    // pwrite may take fewer bytes than asked, so the loop moves data, length and offset on by what
    // was written. If 1000 of 4096 bytes go out, the next call has 3096 left, 1000 further on. A
    // length of 0 succeeds without a call.
    static bool WriteAll(int fd, const BYTE* data, std::uint64_t length, std::uint64_t offset)
    {
        while (length > 0) {
            const ssize_t n = ::pwrite(fd, data, static_cast<std::size_t>(length), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // 0 counts as failure too, or the loop could spin without making progress.
            if (n <= 0) return false;
            data += n;
            length -= static_cast<std::uint64_t>(n);
            offset += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    RefCount<CompoundStream> m_refs;
    DocumentPtr m_doc;
    std::uint32_t m_entry;
    // Const, so stream clones can share it; SetSize puts a new layout in its place instead of
    // changing this one.
    std::shared_ptr<const StreamLayout> m_layout;
    DWORD m_mode;
    bool m_writable;
    // May lie past the end of the stream; Read then gives 0 bytes and Write refuses.
    std::uint64_t m_position = 0;
};

// Walks the direct children of one storage. It takes no snapshot: each call looks the child list
// up in the document, and m_next is the only state of its own.
class ElementEnum final : public IEnumSTATSTG
{
  public:
    ElementEnum(DocumentPtr doc, std::uint32_t storage) : m_doc(std::move(doc)), m_storage(storage) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumSTATSTG) {
            *ppv = static_cast<IEnumSTATSTG*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refs.AddRefImpl(); }
    ULONG Release() override { return m_refs.ReleaseImpl(this); }

    // S_OK means all celt elements were given, S_FALSE fewer. With 3 children and celt 2, the
    // first call gives 2 and S_OK, the second 1 and S_FALSE. Each element carries an allocated
    // name that the caller must free.
    HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) override
    {
        if (pceltFetched) *pceltFetched = 0;
        if (rgelt == nullptr) return STG_E_INVALIDPOINTER;
        // Without a count the caller can tell how many came back only when asking for one, from
        // S_OK or S_FALSE.
        if (pceltFetched == nullptr && celt != 1) return STG_E_INVALIDPARAMETER;
        const std::vector<std::uint32_t>& children = Children();
        ULONG given = 0;
        while (given < celt && m_next < children.size()) {
            const DirEntry& e = m_doc->file.Entry(children[m_next]);
            bool ok = true;
            FillStat(e, e.name, 0, STATFLAG_DEFAULT, rgelt[given], ok);
            if (!ok) {
                // All or nothing: the names given so far are freed and nulled so the caller cannot
                // free them again. The failing element has no name to free.
                for (ULONG i = 0; i < given; ++i) {
                    StorageFreeName(rgelt[i].pwcsName);
                    rgelt[i].pwcsName = nullptr;
                }
                // m_next went up once for each given element, so this returns to where the call
                // began and a retry misses nothing.
                m_next -= given;
                return STG_E_INSUFFICIENTMEMORY;
            }
            ++given;
            ++m_next;
        }
        if (pceltFetched) *pceltFetched = given;
        return given == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override
    {
        // Cannot wrap, because Next stops at the end of the list and Skip clamps to it.
        const std::size_t left = Children().size() - m_next;
        // With 5 children and m_next at 3, left is 2: skipping 2 ends at 5 with S_OK, skipping 4
        // also ends at 5 but with S_FALSE.
        if (celt > left) {
            m_next = Children().size();
            return S_FALSE;
        }
        m_next += celt;
        return S_OK;
    }
    HRESULT Reset() override
    {
        m_next = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumSTATSTG** ppenum) override
    {
        if (ppenum == nullptr) return STG_E_INVALIDPOINTER;
        auto* copy = new (std::nothrow) ElementEnum(m_doc, m_storage);
        *ppenum = copy;
        if (copy == nullptr) return STG_E_INSUFFICIENTMEMORY;
        copy->m_next = m_next;
        return S_OK;
    }

  private:
    ~ElementEnum() = default;
    friend class RefCount<ElementEnum>;
    const std::vector<std::uint32_t>& Children() const { return m_doc->file.Entry(m_storage).children; }

    RefCount<ElementEnum> m_refs;
    DocumentPtr m_doc;
    std::uint32_t m_storage;
    std::size_t m_next = 0;
};

// Checks the arguments, finds the child by name, maps its bytes to file extents and hands both to
// a new CompoundStream. Defined down here because it needs that class complete.
HRESULT CompoundStorage::OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                                    IStream** ppstm)
{
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    if (pwcsName == nullptr) return STG_E_INVALIDNAME;
    if (reserved1 != nullptr || reserved2 != 0) return STG_E_INVALIDPARAMETER;
    bool write = false;
    DWORD share = 0;
    // share is checked for form only; the file lock was settled when the document was opened.
    HRESULT hr = CheckMode(grfMode, write, share);
    if (FAILED(hr)) return hr;
    if (write && !m_doc->writable) return STG_E_ACCESSDENIED;
    const std::uint32_t id = m_doc->file.FindChild(m_entry, pwcsName);
    // A storage of that name counts as not found, just like a missing entry.
    if (id == kNoEntry || m_doc->file.Entry(id).type != EntryType::Stream) return STG_E_FILENOTFOUND;
    try {
        auto layout = std::make_shared<StreamLayout>();
        hr = m_doc->file.LayoutOfStream(id, *layout);
        if (FAILED(hr)) return hr;
        *ppstm = new CompoundStream(m_doc, id, std::move(layout), grfMode);
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
}

// Follows the same steps as OpenStream, but needs no layout: a sub-storage is just another entry
// index on the same document.
HRESULT CompoundStorage::OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                     DWORD reserved, IStorage** ppstg)
{
    if (ppstg == nullptr) return STG_E_INVALIDPOINTER;
    *ppstg = nullptr;
    if (pwcsName == nullptr) return STG_E_INVALIDNAME;
    // Priority storages and exclusion lists are not supported, so both must be null.
    if (pstgPriority != nullptr || snbExclude != nullptr || reserved != 0) return STG_E_INVALIDPARAMETER;
    bool write = false;
    DWORD share = 0;
    HRESULT hr = CheckMode(grfMode, write, share);
    if (FAILED(hr)) return hr;
    // A sub-storage cannot gain write access that the document was not opened with.
    if (write && !m_doc->writable) return STG_E_ACCESSDENIED;
    const std::uint32_t id = m_doc->file.FindChild(m_entry, pwcsName);
    if (id == kNoEntry || m_doc->file.Entry(id).type != EntryType::Storage) return STG_E_FILENOTFOUND;
    auto* stg = new (std::nothrow) CompoundStorage(m_doc, id, grfMode);
    if (stg == nullptr) return STG_E_INSUFFICIENTMEMORY;
    *ppstg = stg;
    return S_OK;
}

// The enumerator holds its own share in the document, so it stays usable after this storage is
// released.
HRESULT CompoundStorage::EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum)
{
    if (ppenum == nullptr) return STG_E_INVALIDPOINTER;
    *ppenum = nullptr;
    if (reserved1 != 0 || reserved2 != nullptr || reserved3 != 0) return STG_E_INVALIDPARAMETER;
    auto* e = new (std::nothrow) ElementEnum(m_doc, m_entry);
    if (e == nullptr) return STG_E_INSUFFICIENTMEMORY;
    *ppenum = e;
    return S_OK;
}

// Turns errors of open into storage results: a missing file, an unusable path, refused access and
// used-up descriptors stay apart, and the rest becomes a read fault.
HRESULT ErrnoToHresult(int err)
{
    switch (err) {
    case ENOENT:
        return STG_E_FILENOTFOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return STG_E_ACCESSDENIED;
    case EMFILE:
    case ENFILE:
        return STG_E_TOOMANYOPENFILES;
    case ENOMEM:
        return STG_E_INSUFFICIENTMEMORY;
    default:
        return STG_E_READFAULT;
    }
}

// Opens the named file as a regular file (never waiting on a FIFO or device).
HRESULT OpenRegularFile(const WCHAR* pwcsName, bool write, int& fd)
{
    // Set before any return, since the caller passes Document::fd and the destructor closes
    // whatever is 0 or above.
    fd = -1;
    if (pwcsName == nullptr || *pwcsName == 0) return STG_E_INVALIDNAME;
    std::string path;
    if (!Utf16ToUtf8(pwcsName, path)) return STG_E_INVALIDNAME;
    // O_NONBLOCK is what keeps open from waiting on a FIFO; O_NOCTTY keeps a terminal from
    // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
    // later.
    fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return ErrnoToHresult(errno);
    struct stat st {
    };
    // Asks about the open descriptor rather than the path, so the answer holds for the very file
    // that will be read. A directory opened for reading ends here, with the same result EISDIR
    // gives when opened for writing.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Without this the document's destructor would close the same number a second time.
        fd = -1;
        return STG_E_ACCESSDENIED;
    }
    return S_OK;
}

// Sizes the buffer from fstat and fills it with pread, which leaves the descriptor's own offset
// alone. An empty file gives an empty image and S_OK; judging the content is left to Parse.
HRESULT ReadWholeFile(int fd, BulkVector<BYTE>& image)
{
    struct stat st {
    };
    if (::fstat(fd, &st) != 0) return STG_E_READFAULT;
    try {
        image.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    } catch (const std::length_error&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::pread(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return STG_E_READFAULT;
        if (n == 0) break; // the file shrank since fstat
        done += static_cast<std::size_t>(n);
    }
    // Cuts off the tail that was never filled if the file got shorter while being read.
    image.resize(done);
    return S_OK;
}

// The last step of both ways to open. The image must be complete before this, as Parse works on
// it; on failure the caller's DocumentPtr goes away and closes the file.
HRESULT MakeRoot(const DocumentPtr& doc, DWORD grfMode, IStorage** ppstgOpen)
{
    const HRESULT hr = doc->file.Parse(doc->image.data(), doc->image.size());
    if (FAILED(hr)) return hr;
    auto* stg = new (std::nothrow) CompoundStorage(doc, 0, grfMode);
    if (stg == nullptr) return STG_E_INSUFFICIENTMEMORY;
    *ppstgOpen = stg;
    return S_OK;
}

} // namespace
} // namespace dcs::storage

using namespace dcs::storage;

// S_OK for a compound file, S_FALSE for any other regular file, and an error only when the file
// cannot be opened. It takes no lock and looks only at the first 512 bytes.
HRESULT StgIsStorageFile(const WCHAR* pwcsName)
{
    int fd = -1;
    const HRESULT hr = OpenRegularFile(pwcsName, false, fd);
    if (FAILED(hr)) return hr;
    BYTE header[512];
    std::size_t done = 0;
    while (done < sizeof header) {
        const ssize_t n = ::pread(fd, header + done, sizeof header - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both stop here with done below 512, so a file of 100 bytes
        // gives S_FALSE.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == sizeof header && CompoundFile::HasSignature(header, done) ? S_OK : S_FALSE;
}

// The order is: check the arguments, open, lock, read, parse. From the moment the descriptor is in
// doc, each early return closes the file and drops the lock through the document's destructor.
HRESULT StgOpenStorage(const WCHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                       IStorage** ppstgOpen)
{
    if (ppstgOpen == nullptr) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    if (pwcsName == nullptr) return STG_E_INVALIDNAME;
    if (pstgPriority != nullptr || snbExclude != nullptr || reserved != 0) return STG_E_INVALIDPARAMETER;
    bool write = false;
    DWORD share = 0;
    HRESULT hr = CheckMode(grfMode, write, share);
    if (FAILED(hr)) return hr;
    // Direct (non-transacted) writing needs the file to itself.
    if (write && share != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;

    DocumentPtr doc;
    try {
        doc = std::make_shared<Document>();
        doc->name = pwcsName;
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    hr = OpenRegularFile(pwcsName, write, doc->fd);
    if (FAILED(hr)) return hr;
    doc->writable = write;

    // Exclusive and deny-read take an exclusive lock, deny-write a shared one that other readers
    // can hold too; deny-none and a share of 0 take none. flock is advisory, so it holds off only
    // programs that also use flock.
    int lockOp = 0;
    if (share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_READ)
        lockOp = LOCK_EX;
    else if (share == STGM_SHARE_DENY_WRITE)
        lockOp = LOCK_SH;
    if (lockOp != 0) {
        int rc;
        do {
            // LOCK_NB makes a conflict fail at once as a share violation instead of waiting for
            // the other holder.
            rc = ::flock(doc->fd, lockOp | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return errno == EWOULDBLOCK ? STG_E_SHAREVIOLATION : STG_E_LOCKVIOLATION;
    }

    // Read only after the lock is held, so another holder of a conflicting lock cannot change the
    // file between reading and locking.
    hr = ReadWholeFile(doc->fd, doc->image);
    if (FAILED(hr)) return hr;
    if (lockOp == 0 && !write) {
        // Deny-none reading: the copy in memory is all that is used from now on.
        ::close(doc->fd);
        // Marks the document as having no file, so the destructor does not close the number again
        // and Flush has nothing to do.
        doc->fd = -1;
    }
    return MakeRoot(doc, grfMode, ppstgOpen);
}

// Copies the bytes, so the caller may free the buffer on return. The document has no file and is
// not writable, so opening its streams for writing is refused.
HRESULT StgOpenStorageOnMemory(const void* pData, std::size_t cbData, IStorage** ppstgOpen)
{
    if (ppstgOpen == nullptr) return STG_E_INVALIDPOINTER;
    *ppstgOpen = nullptr;
    // Null with a size of 0 is let through and becomes an empty image for Parse to judge.
    if (pData == nullptr && cbData != 0) return STG_E_INVALIDPOINTER;
    DocumentPtr doc;
    try {
        doc = std::make_shared<Document>();
        const auto* bytes = static_cast<const BYTE*>(pData);
        doc->image.assign(bytes, bytes + cbData);
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    return MakeRoot(doc, STGM_READ | STGM_SHARE_DENY_NONE, ppstgOpen);
}
