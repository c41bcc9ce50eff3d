// Arbitrary bytes as a program file: the version reader must refuse or read it without
// crashing. Inputs of 64 bytes and more are also tried with an ELF header put in front whose
// section table points into the input.
#include "platform/win/VersionInfo.h"
#include "win_fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string Path()
{
    static const std::string path = dcs::win::fuzz::ScratchDirectory("dcs_fuzz_version_") + "/file.bin";
    return path;
}

void Probe(const std::vector<uint8_t>& bytes)
{
    if (FILE* f = std::fopen(Path().c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    DWORD size = GetFileVersionInfoSizeA(Path().c_str(), nullptr);
    if (size == 0) return;
    if (size > (1u << 22)) std::abort();
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(Path().c_str(), 0, size, block.data())) std::abort();
    for (const char* q : {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904e4\\ProductVersion",
                          "\\StringFileInfo\\040904e4\\FileVersion", "\\StringFileInfo\\bad\\x"}) {
        void* p = nullptr;
        UINT len = 0;
        if (VerQueryValueA(block.data(), q, &p, &len)) {
            auto* c = static_cast<char*>(p);
            if (c < block.data() || c + len > block.data() + block.size()) std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> raw(data, data + size);
    Probe(raw);
    if (size >= 2) {
        // An ELF header whose section table starts inside the fuzz bytes.
        Elf64_Ehdr eh{};
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS64;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_shoff = sizeof eh + data[0] % 16;
        eh.e_shentsize = sizeof(Elf64_Shdr);
        eh.e_shnum = static_cast<Elf64_Half>(1 + data[1] % 8);
        eh.e_shstrndx = static_cast<Elf64_Half>(data[1] % eh.e_shnum);
        std::vector<uint8_t> elf(reinterpret_cast<uint8_t*>(&eh), reinterpret_cast<uint8_t*>(&eh) + sizeof eh);
        elf.insert(elf.end(), data, data + size);
        Probe(elf);
    }
    return 0;
}
