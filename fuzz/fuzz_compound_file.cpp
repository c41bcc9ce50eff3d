// Opens arbitrary bytes as a compound file and reads every stream of every storage.
#include "platform/storage/Storage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

void ReadAll(IStorage* stg, int depth)
{
    STATSTG self{};
    if (SUCCEEDED(stg->Stat(&self, STATFLAG_DEFAULT))) StorageFreeName(self.pwcsName);
    IEnumSTATSTG* e = nullptr;
    if (FAILED(stg->EnumElements(0, nullptr, 0, &e))) return;
    STATSTG st{};
    ULONG got = 0;
    while (e->Next(1, &st, &got) == S_OK && got == 1) {
        if (st.type == STGTY_STREAM) {
            IStream* s = nullptr;
            if (SUCCEEDED(stg->OpenStream(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s))) {
                BYTE buf[4096];
                ULONG n = 0;
                std::uint64_t total = 0;
                while (SUCCEEDED(s->Read(buf, sizeof buf, &n)) && n > 0)
                    total += n;
                // A name may be stored twice or hold a zero, so the element opened by name can be
                // another one than the element enumerated: compare with the stream's own size.
                STATSTG own{};
                if (FAILED(s->Stat(&own, STATFLAG_NONAME)) || total != own.cbSize.QuadPart) __builtin_trap();
                LARGE_INTEGER back{};
                back.QuadPart = -static_cast<LONGLONG>(total / 2 + 1);
                s->Seek(back, STREAM_SEEK_END, nullptr);
                s->Read(buf, 100, &n);
                s->Release();
            }
        } else if (st.type == STGTY_STORAGE && depth < 64) {
            IStorage* sub = nullptr;
            if (SUCCEEDED(stg->OpenStorage(st.pwcsName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub))) {
                ReadAll(sub, depth + 1);
                sub->Release();
            }
        }
        StorageFreeName(st.pwcsName);
    }
    e->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    IStorage* stg = nullptr;
    if (FAILED(StgOpenStorageOnMemory(data, size, &stg))) return 0;
    ReadAll(stg, 0);
    stg->Release();
    return 0;
}
