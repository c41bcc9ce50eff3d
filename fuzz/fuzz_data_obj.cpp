// Feeds request values decoded from the variant stream (as they arrive from other processes)
// to the data object: a held value, element changes, reads, transposition and the text form.
#include "foundation/BasicError.h"
#include "foundation/DataObj.h"
#include "platform/oleaut/VariantStream.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
struct Var : VARIANT {
    Var() { ::VariantInit(this); }
    ~Var() { ::VariantClear(this); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    dcs::VariantStreamReader in(data + 1, size - 1);
    Var vHeld, vPos, vVal;
    dcs::ReadVariantFromStream(in, &vHeld);
    dcs::ReadVariantFromStream(in, &vPos);
    dcs::ReadVariantFromStream(in, &vVal);

    CDataObj obj;
    if (mode & 1) {
        obj.SetValue(vHeld);
    } else {
        // A fixed set of tables, so that element changes have cells to land in.
        CDataTableList tables(2);
        tables[0] = {{_variant_t(1), _variant_t(2)}, {_variant_t(3), _variant_t(4)}};
        obj.SetTable(tables);
    }
    obj.SetValues(vPos, vVal);
    obj.SetValues(vPos, vVal);
    for (LONG lIndex = -1; lIndex < 3; ++lIndex) {
        Var vOut, vChanges;
        obj.GetValue(&vOut, lIndex, (mode & 2) != 0, (mode & 4) ? &vChanges : nullptr);
        std::string text;
        VariantToString(vOut, text, (mode & 8) ? 64 : 0);
        VariantToString(vChanges, text, 0);
    }
    Var vT;
    CDataObj::CopyTransponiert(&vT, vHeld);
    std::string text;
    VariantToString(vHeld, text, 4096);
    CBasicError::ClearErrorList();
    return 0;
}
