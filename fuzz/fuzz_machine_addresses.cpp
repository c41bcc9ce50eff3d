// Client item addresses of a machine from outside: every address is split into a link (every
// failure must be an application error) and, for the named-file form, resolved to an archive
// file, which must lie directly inside the archive folder or be refused.
#include "collection/core/Ini.h"
#include "collection/machinedata/ItemLists.h"
#include "collection/machinedata/MachineFiles.h"
#include "foundation/BasicError.h"
#include "platform/win/Paths.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace
{

const std::string& ArchiveDir()
{
    static const std::string s_dir = [] {
        char tmpl[] = "/tmp/fuzz_machine_addresses_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        return std::string(tmpl);
    }();
    return s_dir;
}

CIni& Settings()
{
    static CIni* s_pIni = [] {
        CBasicError().InitTexts();
        CBasicError::GetModuleInfo().nMaxLenOfErrorList = 10;
        CIni* p = new CIni;
        p->m_nShiftDirs = 3;
        p->m_strArchivDir = ArchiveDir();
        return p;
    }();
    return *s_pIni;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Settings();
    const std::string address(reinterpret_cast<const char*>(data), size);
    try {
        tagLinkItem item;
        ParseLinkItem(address, 1, "Line1", item);
    } catch (const CBasicError&) {
    }
    const std::string path = CMachineFiles::GetArchiveFilePath(address);
    if (!path.empty()) {
        const std::filesystem::path native = std::filesystem::weakly_canonical(dcs::win::ToNativePath(path));
        if (native.parent_path() != std::filesystem::weakly_canonical(ArchiveDir())) std::abort();
    }
    return 0;
}
