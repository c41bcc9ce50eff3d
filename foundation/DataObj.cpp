/*
 * Holds one request value as a VARIANT and, beside it, the cell changes a client has yet to
 * collect. SetTable builds a vector of two-dimensional arrays, SetValues writes single cells in
 * place and notes each one through RecordChange, and GetValue copies out the whole value or one
 * table while BuildValue drains the notes into a change array. The pending list keeps their order
 * and the map finds a cell's entry in that list, so the two have to change together. The array
 * helpers serve both this class and the text output at the end.
 */
#include "foundation/DataObj.h"

#include "foundation/BasicError.h"
#include "foundation/SafeArrayUtil.h"

#include <cstdio>
#include <utility>

namespace
{

constexpr VARTYPE VT_VARIANT_ARRAY = VT_ARRAY | VT_VARIANT;

// The variant a value stands for: a reference is followed once.
const VARIANT& Deref(const VARIANT& v)
{
    // A reference to a scalar or to an array comes back as it is, and so does a null pointer, so
    // callers still have to test vt. The result refers to the caller's storage and lives no longer
    // than that.
    if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal != nullptr) return *v.pvarVal;
    return v;
}

// The array a value holds (also through a reference), or nullptr.
SAFEARRAY* ArrayOf(const VARIANT& vIn)
{
    const VARIANT& v = Deref(vIn);
    if ((v.vt & VT_ARRAY) == 0) return nullptr;
    // With VT_BYREF the variant holds the address of the array pointer, hence the extra step. The
    // array stays owned by the variant; callers must not destroy it.
    if (v.vt & VT_BYREF) return v.pparray != nullptr ? *v.pparray : nullptr;
    return v.parray;
}

// An array of VARIANT elements held by a value, or nullptr.
SAFEARRAY* VariantArrayOf(const VARIANT& vIn)
{
    const VARIANT& v = Deref(vIn);
    // Masking out VT_BYREF admits direct and referenced arrays but turns away VT_ARRAY | VT_I4 and
    // the like. Callers cast slot pointers to VARIANT*, which is valid only for this element type.
    if ((v.vt & ~VT_BYREF) != VT_VARIANT_ARRAY) return nullptr;
    return ArrayOf(v);
}

// Lower bound and element count of dimension nDim (1 = leftmost). The count is taken modulo
// 2^32, which makes it exact also where the upper bound wraps around (an empty dimension
// whose lower bound is the smallest LONG has the largest LONG as upper bound).
bool GetDim(SAFEARRAY* psa, UINT nDim, LONG& lb, ULONG& count)
{
    LONG ub = 0;
    if (FAILED(::SafeArrayGetLBound(psa, nDim, &lb)) || FAILED(::SafeArrayGetUBound(psa, nDim, &ub))) return false;
    // Bounds -2 and 3 give a count of 6; an empty dimension with bounds 0 and -1 gives 0.
    count = static_cast<ULONG>(ub) - static_cast<ULONG>(lb) + 1u;
    return true;
}

// The index i places after the lower bound.
LONG IndexAt(LONG lb, ULONG i)
{
    // The sum is formed unsigned because signed overflow is undefined. From lower bound -2, place
    // 3 gives index 1.
    return static_cast<LONG>(static_cast<ULONG>(lb) + i);
}

// True when lIndex lies in a dimension.
bool InDim(LONG lIndex, LONG lb, ULONG count)
{
    // One comparison covers both ends, since an index below the lower bound wraps to a huge
    // number. With lb 1 and count 3, index 3 gives 2 and passes, while index 0 gives 0xFFFFFFFF
    // and fails. A count of 0 refuses every index.
    return static_cast<ULONG>(lIndex) - static_cast<ULONG>(lb) < count;
}

// Number of elements of an array (product of its dimensions); 0 when it does not fit 32 bits.
ULONG ElementCount(SAFEARRAY* psa)
{
    const UINT nDims = ::SafeArrayGetDim(psa);
    if (nDims == 0) return 0;
    unsigned long long n = 1;
    for (UINT d = 1; d <= nDims; ++d) {
        LONG lb = 0;
        ULONG count = 0;
        if (!GetDim(psa, d, lb, count)) return 0;
        // Both factors are below 2^32, so the 64-bit product cannot wrap before the test that
        // follows. The test has to stay inside the loop for that to hold with three or more
        // dimensions.
        n *= count;
        if (n > 0xFFFFFFFFull) return 0;
    }
    return static_cast<ULONG>(n);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and whole values
// ---------------------------------------------------------------------------------------------

CDataObj::CDataObj()
{
    ::VariantInit(&m_vValue);
}

// VariantCopy clears its destination first, so m_vValue must be a valid VT_EMPTY before the copy.
CDataObj::CDataObj(const CDataObj& other)
{
    ::VariantInit(&m_vValue);
    ::VariantCopy(&m_vValue, &other.m_vValue);
}

CDataObj& CDataObj::operator=(const CDataObj& other)
{
    // SetValue clears before it copies, so assigning an object to itself would destroy the source.
    // The target's own pending changes stay in its list.
    if (this != &other) SetValue(other.m_vValue);
    return *this;
}

CDataObj& CDataObj::operator=(const VARIANT& vValue)
{
    // GetHeldValue hands out a reference to this very member; assigning that back must not reach
    // SetValue.
    if (&vValue != &m_vValue) SetValue(vValue);
    return *this;
}

CDataObj::~CDataObj()
{
    ::VariantClear(&m_vValue);
}

void CDataObj::Clear()
{
    // VariantClear fails on a locked array, for example, and then keeps the old type. VariantInit
    // forces VT_EMPTY without releasing the contents, so callers can count on an empty value. The
    // pending changes are not touched.
    if (FAILED(::VariantClear(&m_vValue))) ::VariantInit(&m_vValue);
}

HRESULT CDataObj::SetValue(const VARIANT& vValue)
{
    // The source must not lie inside the held value, because this call frees it before the copy.
    Clear();
    const HRESULT hr = ::VariantCopy(&m_vValue, &vValue);
    if (FAILED(hr)) ::VariantInit(&m_vValue);
    return hr;
}

HRESULT CDataObj::SetTable(const CDataTableList& listTables)
{
    // The new set is built apart and attached at the very end, so each error return leaves
    // VT_EMPTY.
    Clear();
    if (listTables.empty()) return S_OK;

    // New elements start as VT_EMPTY, which is what the slot of a skipped empty table keeps.
    SAFEARRAY* psaSet = ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(listTables.size()));
    if (psaSet == nullptr) return E_OUTOFMEMORY;
    // Destroying the set also clears its elements and with them the tables already moved in. A
    // table not yet in its slot has to be destroyed separately before this is called.
    auto fail = [&](HRESULT hr) {
        ::SafeArrayDestroy(psaSet);
        return hr;
    };

    for (std::size_t t = 0; t < listTables.size(); ++t) {
        const CDataTable& table = listTables[t];
        if (table.empty()) continue;
        // The first row sets the width. Rows of 3, 5 and 3 values give three columns, and the last
        // two values of the second row are dropped; a row of 2 fails the whole set.
        const std::size_t nCols = table.front().size();
        for (const CDataRow& row : table)
            if (row.size() < nCols) return fail(E_INVALIDARG);

        // Columns come first: two rows of three values give the bounds {3, 0} and {2, 0}. Indices
        // below follow the same order, column before row.
        const SAFEARRAYBOUND rgBounds[2] = {{static_cast<ULONG>(nCols), 0}, {static_cast<ULONG>(table.size()), 0}};
        SAFEARRAY* psaTable = ::SafeArrayCreate(VT_VARIANT, 2, rgBounds);
        if (psaTable == nullptr) return fail(E_OUTOFMEMORY);
        for (std::size_t r = 0; r < table.size(); ++r) {
            for (std::size_t c = 0; c < nCols; ++c) {
                const LONG rgIndices[2] = {static_cast<LONG>(c), static_cast<LONG>(r)};
                const HRESULT hr = ::SafeArrayPutElement(psaTable, rgIndices, &table[r][c]);
                if (FAILED(hr)) {
                    ::SafeArrayDestroy(psaTable);
                    return fail(hr);
                }
            }
        }
        // Move the table into its slot of the set (no second copy).
        const LONG lIndex = static_cast<LONG>(t);
        void* pvSlot = nullptr;
        const HRESULT hr = ::SafeArrayPtrOfIndex(psaSet, &lIndex, &pvSlot);
        if (FAILED(hr)) {
            ::SafeArrayDestroy(psaTable);
            return fail(hr);
        }
        // The slot is still VT_EMPTY, so it can be overwritten without clearing. From here on the
        // set owns the table.
        VARIANT* pSlot = static_cast<VARIANT*>(pvSlot);
        pSlot->vt = VT_VARIANT_ARRAY;
        pSlot->parray = psaTable;
    }
    // Plain assignment is enough because Clear left nothing to release; ownership of the set
    // passes to the member.
    m_vValue.vt = VT_VARIANT_ARRAY;
    m_vValue.parray = psaSet;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Cell changes
// ---------------------------------------------------------------------------------------------

void CDataObj::RecordChange(LONG lTable, LONG lRow, LONG lCol, const VARIANT& vValue)
{
    const ChangeKey key{lTable, lRow, lCol};
    auto it = m_mapChanges.find(key);
    if (it != m_mapChanges.end()) {
        // A cell that is already pending keeps its place and takes only the new value: writes to
        // cells A, B, A are handed out as A with its latest value, then B.
        it->second->vValue = vValue;
        return;
    }
    m_listChanges.push_back(tagChangeEntry{lTable, lRow, lCol, _variant_t(vValue)});
    // The map can store list iterators because they stay valid while other entries are added or
    // erased.
    m_mapChanges.emplace(key, std::prev(m_listChanges.end()));
}

HRESULT CDataObj::SetValues(const VARIANT& vPositionsIn, const VARIANT& vValuesIn)
{
    if (m_vValue.vt == VT_EMPTY) return E_FAIL;
    const VARIANT& vPositions = Deref(vPositionsIn);
    const VARIANT& vValues = Deref(vValuesIn);

    // A position that is no array replaces the whole value.
    if ((vPositions.vt & VT_ARRAY) == 0) {
        VARIANT vCopy;
        ::VariantInit(&vCopy);
        // The copy is made before the old value goes, so a failure changes nothing and vValues may
        // even lie inside the held value. VariantCopyInd follows a reference, which keeps the
        // result independent of the caller's storage.
        const HRESULT hr = ::VariantCopyInd(&vCopy, &vValues);
        if (FAILED(hr)) return hr;
        Clear();
        // The bits are moved, not copied, so vCopy must not be cleared afterwards. No pending
        // change is recorded for a whole replacement.
        m_vValue = vCopy;
        return S_OK;
    }

    SAFEARRAY* psaSet = VariantArrayOf(m_vValue);
    if (psaSet == nullptr || ::SafeArrayGetDim(psaSet) != 1) return E_FAIL;
    // ArrayOf accepts any element type here, unlike the held set, whose slots must be VARIANTs.
    SAFEARRAY* psaPos = ArrayOf(vPositions);
    SAFEARRAY* psaVal = ArrayOf(vValues);
    if (psaPos == nullptr || psaVal == nullptr || ::SafeArrayGetDim(psaPos) != 2) return E_INVALIDARG;

    LONG lbField = 0, lbEntry = 0;
    ULONG nFields = 0, nEntries = 0;
    if (!GetDim(psaPos, 1, lbField, nFields) || !GetDim(psaPos, 2, lbEntry, nEntries)) return E_INVALIDARG;
    // Fields past the third are ignored, so a change array from BuildValue with its four fields
    // also fits as a position array.
    if (nFields < 3) return E_INVALIDARG;
    // The values may have any shape as long as there are enough: a 2 by 3 array serves up to six
    // positions, and surplus values are ignored.
    if (nEntries > ElementCount(psaVal)) return E_INVALIDARG;

    LONG lbSet = 0;
    ULONG nSet = 0;
    if (!GetDim(psaSet, 1, lbSet, nSet)) return E_FAIL;

    // Read and check every position before anything changes.
    struct Target {
        // Indices as the caller gave them, with a borrowed pointer to the table they fall in. The
        // pointer holds through the second pass because that pass replaces cells, not tables.
        LONG lTable, lRow, lCol;
        SAFEARRAY* psaTable;
    };
    std::vector<Target> targets;
    targets.reserve(nEntries);
    for (ULONG i = 0; i < nEntries; ++i) {
        LONG rgField[3];
        for (ULONG f = 0; f < 3; ++f) {
            const LONG rgIndices[2] = {IndexAt(lbField, f), IndexAt(lbEntry, i)};
            VARIANT vField;
            ::VariantInit(&vField);
            HRESULT hr = GetSafeArrayElementAsVariant(psaPos, rgIndices, &vField);
            // Converting in place accepts other numeric types and numeric text. A VT_I4 owns
            // nothing, so the field needs no clearing after success.
            if (SUCCEEDED(hr)) hr = ::VariantChangeType(&vField, &vField, 0, VT_I4);
            if (FAILED(hr)) {
                ::VariantClear(&vField);
                return hr;
            }
            rgField[f] = vField.lVal;
        }
        const LONG lTable = rgField[0], lRow = rgField[1], lCol = rgField[2];
        // Positions are real array indices, not offsets: in a table whose rows start at 1, row 0
        // is refused.
        if (!InDim(lTable, lbSet, nSet)) return DISP_E_BADINDEX;
        void* pvSlot = nullptr;
        // This yields the address of the slot itself, so later writes reach the held table and not
        // a copy.
        HRESULT hr = ::SafeArrayPtrOfIndex(psaSet, &lTable, &pvSlot);
        if (FAILED(hr)) return hr;
        SAFEARRAY* psaTable = VariantArrayOf(*static_cast<VARIANT*>(pvSlot));
        // An empty table from SetTable is a VT_EMPTY slot and ends here.
        if (psaTable == nullptr || ::SafeArrayGetDim(psaTable) != 2) return DISP_E_BADINDEX;
        LONG lbCol = 0, lbRow = 0;
        ULONG nCols = 0, nRows = 0;
        if (!GetDim(psaTable, 1, lbCol, nCols) || !GetDim(psaTable, 2, lbRow, nRows)) return DISP_E_BADINDEX;
        if (!InDim(lCol, lbCol, nCols) || !InDim(lRow, lbRow, nRows)) return DISP_E_BADINDEX;
        targets.push_back(Target{lTable, lRow, lCol, psaTable});
    }

    // The new values in the storage order of their array (dimension 1 fastest).
    const UINT nValDims = ::SafeArrayGetDim(psaVal);
    std::vector<LONG> lbVal(nValDims);
    std::vector<ULONG> nVal(nValDims), posVal(nValDims, 0);
    for (UINT d = 0; d < nValDims; ++d)
        if (!GetDim(psaVal, d + 1, lbVal[d], nVal[d])) return E_INVALIDARG;
    std::vector<LONG> idxVal(lbVal);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& t = targets[i];
        VARIANT vNew;
        ::VariantInit(&vNew);
        HRESULT hr = GetSafeArrayElementAsVariant(psaVal, idxVal.data(), &vNew);
        // A stored reference would point into memory of the caller that may be gone later, so the
        // value behind it is copied first.
        if (SUCCEEDED(hr) && (vNew.vt & VT_BYREF)) {
            VARIANT vDeref;
            ::VariantInit(&vDeref);
            hr = ::VariantCopyInd(&vDeref, &vNew);
            ::VariantClear(&vNew);
            vNew = vDeref;
        }
        if (SUCCEEDED(hr)) {
            const LONG rgIndices[2] = {t.lCol, t.lRow};
            hr = ::SafeArrayPutElement(t.psaTable, rgIndices, &vNew);
        }
        // A change is recorded only once its cell is written. If a later cell fails, the earlier
        // ones stay both written and recorded.
        if (SUCCEEDED(hr)) RecordChange(t.lTable, t.lRow, t.lCol, vNew);
        ::VariantClear(&vNew);
        if (FAILED(hr)) return hr;
        // Steps the index like an odometer: a 2 by 2 array is read as (0,0), (1,0), (0,1), (1,1).
        // After the last element it wraps to the start, but the count check above ends the loop by
        // then.
        for (UINT d = 0; d < nValDims; ++d) {
            if (posVal[d] + 1 < nVal[d]) {
                idxVal[d] = IndexAt(lbVal[d], ++posVal[d]);
                break;
            }
            posVal[d] = 0;
            idxVal[d] = lbVal[d];
        }
    }
    return S_OK;
}

HRESULT CDataObj::BuildValue(LONG lIndex, VARIANT* pvChanges)
{
    if (pvChanges == nullptr) return E_POINTER;
    // The output must come in as an initialised variant, since its old contents are released here.
    HRESULT hr = ::VariantClear(pvChanges);
    if (FAILED(hr)) return hr;

    // Matching entries are only marked at first and leave the list once the array is complete.
    // With changes pending for tables 0, 1, 0, an lIndex of 0 picks the first and third and leaves
    // the second.
    std::vector<std::list<tagChangeEntry>::iterator> picked;
    for (auto it = m_listChanges.begin(); it != m_listChanges.end(); ++it)
        if (lIndex < 0 || it->lTable == lIndex) picked.push_back(it);
    if (picked.empty()) return S_OK;

    const SAFEARRAYBOUND rgBounds[2] = {{4, 0}, {static_cast<ULONG>(picked.size()), 0}};
    SAFEARRAY* psa = ::SafeArrayCreate(VT_VARIANT, 2, rgBounds);
    if (psa == nullptr) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < picked.size(); ++i) {
        const tagChangeEntry& e = *picked[i];
        const LONG lEntry = static_cast<LONG>(i);
        _variant_t vTable(static_cast<int>(e.lTable)), vRow(static_cast<int>(e.lRow)), vCol(static_cast<int>(e.lCol));
        const VARIANT* rgFields[4] = {&vTable, &vRow, &vCol, &e.vValue};
        for (LONG f = 0; f < 4; ++f) {
            const LONG rgIndices[2] = {f, lEntry};
            hr = ::SafeArrayPutElement(psa, rgIndices, rgFields[f]);
            if (FAILED(hr)) {
                // Nothing is taken out of the list when the array cannot be built.
                ::SafeArrayDestroy(psa);
                return hr;
            }
        }
    }
    for (auto it : picked) {
        // The key is read from the entry itself, so the map has to be updated before the list
        // entry is erased.
        m_mapChanges.erase(ChangeKey{it->lTable, it->lRow, it->lCol});
        m_listChanges.erase(it);
    }
    pvChanges->vt = VT_VARIANT_ARRAY;
    pvChanges->parray = psa;
    return S_OK;
}

HRESULT CDataObj::GetValue(VARIANT* pvValue, LONG lIndex, bool bTransposed, VARIANT* pvChanges)
{
    if (pvValue == nullptr) return E_POINTER;
    // Without pvChanges the pending changes stay in the list for a later call.
    if (pvChanges != nullptr) {
        const HRESULT hr = BuildValue(lIndex, pvChanges);
        if (FAILED(hr)) return hr;
    }
    // The whole value is copied as stored; bTransposed has no effect here.
    if (lIndex < 0) return ::VariantCopy(pvValue, &m_vValue);

    SAFEARRAY* psaSet = VariantArrayOf(m_vValue);
    if (psaSet == nullptr || ::SafeArrayGetDim(psaSet) != 1) return E_FAIL;
    LONG lb = 0;
    ULONG count = 0;
    if (!GetDim(psaSet, 1, lb, count) || !InDim(lIndex, lb, count)) return E_FAIL;
    void* pvSlot = nullptr;
    const HRESULT hr = ::SafeArrayPtrOfIndex(psaSet, &lIndex, &pvSlot);
    if (FAILED(hr)) return E_FAIL;
    const VARIANT& vTable = *static_cast<const VARIANT*>(pvSlot);
    // A VT_EMPTY slot takes the plain copy below, because CopyTransponiert treats anything but an
    // array as an error.
    if (bTransposed && ArrayOf(vTable) != nullptr) return CopyTransponiert(pvValue, vTable);
    return ::VariantCopy(pvValue, &vTable);
}

// ---------------------------------------------------------------------------------------------
// Transposition
// ---------------------------------------------------------------------------------------------

HRESULT CDataObj::CopyTransponiert(VARIANT* pvOut, const VARIANT& vIn)
{
    if (pvOut == nullptr) return E_POINTER;
    try {
        // The output must be initialised and must not be the input, which would be freed here
        // before it is read.
        HRESULT hr = ::VariantClear(pvOut);
        // _com_issue_error throws, so the failures below share one exit that records the error and
        // returns its code.
        if (FAILED(hr)) _com_issue_error(hr);
        SAFEARRAY* psaIn = ArrayOf(vIn);
        if (psaIn == nullptr) _com_issue_error(DISP_E_TYPEMISMATCH);
        if (::SafeArrayGetDim(psaIn) != 2) _com_issue_error(DISP_E_BADINDEX);
        const LONG lb1 = GetSafeArrayLBound(psaIn, 1), ub1 = GetSafeArrayUBound(psaIn, 1);
        const LONG lb2 = GetSafeArrayLBound(psaIn, 2), ub2 = GetSafeArrayUBound(psaIn, 2);
        // Counts modulo 2^32: exact also where an upper bound wraps around.
        const ULONG n1 = static_cast<ULONG>(ub1) - static_cast<ULONG>(lb1) + 1u;
        const ULONG n2 = static_cast<ULONG>(ub2) - static_cast<ULONG>(lb2) + 1u;

        // The counts change places: an input of 3 columns and 2 rows gets the bounds {2, 0} and
        // {3, 0}, and input element (2, 1) lands at (1, 2).
        const SAFEARRAYBOUND rgBounds[2] = {{n2, 0}, {n1, 0}};
        SAFEARRAY* psaOut = ::SafeArrayCreate(VT_VARIANT, 2, rgBounds);
        if (psaOut == nullptr) _com_issue_error(E_OUTOFMEMORY);
        // The output takes the array before it is filled, so an error thrown in the loop leaves no
        // array without an owner.
        pvOut->vt = VT_VARIANT_ARRAY;
        pvOut->parray = psaOut;

        VARIANT vCell;
        ::VariantInit(&vCell);
        // Testing n2 here spares up to 2^32 empty passes when only the second dimension is empty.
        for (ULONG i = 0; i < n1 && n2 > 0; ++i) {
            for (ULONG j = 0; j < n2; ++j) {
                const LONG rgIn[2] = {IndexAt(lb1, i), IndexAt(lb2, j)};
                const LONG rgOut[2] = {static_cast<LONG>(j), static_cast<LONG>(i)};
                hr = GetSafeArrayElementAsVariant(psaIn, rgIn, &vCell);
                if (SUCCEEDED(hr)) hr = ::SafeArrayPutElement(psaOut, rgOut, &vCell);
                ::VariantClear(&vCell);
                if (FAILED(hr)) _com_issue_error(hr);
            }
        }
        return S_OK;
    } catch (_com_error& e) {
        CBasicError(e, nullptr, "CDataObj::CopyTransponiert").AddToList();
        return e.Error();
    }
}

// ---------------------------------------------------------------------------------------------
// Text form
// ---------------------------------------------------------------------------------------------

namespace
{

// Bounds the recursion. The outermost array has depth 0, so 32 levels are written out and an array
// below them appears as "?;".
constexpr int kMaxNesting = 32;

// Appends one scalar and ";"; false when the text has grown beyond the maximum.
bool AppendScalar(const VARIANT& vValue, std::string& strText, LONG lMaxLen)
{
    VARIANT vText;
    ::VariantInit(&vText);
    if (SUCCEEDED(::VariantChangeType(&vText, &vValue, 0, VT_BSTR)) && vText.vt == VT_BSTR) {
        // The length comes from the BSTR itself, so embedded zero characters do not cut the text.
        strText += dcs::WideToAnsi(std::u16string_view(vText.bstrVal, ::SysStringLen(vText.bstrVal)));
    } else {
        strText += "?";
    }
    ::VariantClear(&vText);
    strText += ";";
    // Zero or less means no limit. The test follows the append, so values are not cut: with a
    // limit of 5, "abc;" continues and a following "de;" ends at 7 characters. Text already in
    // strText counts too.
    return !(lMaxLen > 0 && strText.size() > static_cast<std::size_t>(lMaxLen));
}

// Declared ahead because AppendElement and AppendValue call each other for nested arrays.
bool AppendValue(const VARIANT& vValue, std::string& strText, LONG lMaxLen, int nDepth);

// Appends the element at rgIndices; false to stop.
bool AppendElement(SAFEARRAY* psa, const LONG* rgIndices, std::string& strText, LONG lMaxLen, int nDepth)
{
    VARIANT vElement;
    ::VariantInit(&vElement);
    bool bGoOn;
    if (SUCCEEDED(GetSafeArrayElementAsVariant(psa, rgIndices, &vElement))) {
        bGoOn = AppendValue(vElement, strText, lMaxLen, nDepth + 1);
    } else {
        strText += "?;";
        bGoOn = !(lMaxLen > 0 && strText.size() > static_cast<std::size_t>(lMaxLen));
    }
    ::VariantClear(&vElement);
    return bGoOn;
}

bool AppendValue(const VARIANT& vIn, std::string& strText, LONG lMaxLen, int nDepth)
{
    SAFEARRAY* psa = ArrayOf(vIn);
    if (psa == nullptr) return AppendScalar(Deref(vIn), strText, lMaxLen);
    if (nDepth >= kMaxNesting) {
        strText += "?;";
        return !(lMaxLen > 0 && strText.size() > static_cast<std::size_t>(lMaxLen));
    }

    const UINT nDims = ::SafeArrayGetDim(psa);
    if (nDims == 2) {
        LONG lbCol = 0, lbRow = 0;
        ULONG nCols = 0, nRows = 0;
        if (!GetDim(psa, 1, lbCol, nCols) || !GetDim(psa, 2, lbRow, nRows)) return true;
        // Without this test a table of no columns and three rows would add three bare line feeds.
        if (nCols == 0 || nRows == 0) return true; // no cells
        // Rows form the outer loop although columns are dimension 1, so a text line is one row. A
        // stop in mid-row leaves out its line feed.
        for (ULONG r = 0; r < nRows; ++r) {
            for (ULONG c = 0; c < nCols; ++c) {
                const LONG rgIndices[2] = {IndexAt(lbCol, c), IndexAt(lbRow, r)};
                if (!AppendElement(psa, rgIndices, strText, lMaxLen, nDepth)) return false;
            }
            strText += "\n";
        }
        return true;
    }
    if (nDims == 1) {
        LONG lb = 0;
        ULONG count = 0;
        if (!GetDim(psa, 1, lb, count)) return true;
        for (ULONG i = 0; i < count; ++i) {
            const LONG lIndex = IndexAt(lb, i);
            if (!AppendElement(psa, &lIndex, strText, lMaxLen, nDepth)) return false;
        }
        return true;
    }
    // More dimensions: the elements in storage order (dimension 1 fastest).
    std::vector<LONG> lbs(nDims);
    std::vector<ULONG> counts(nDims), pos(nDims, 0);
    // The loop below reads an element before it tests for the end, so an array without elements
    // must leave here.
    for (UINT d = 0; d < nDims; ++d)
        if (!GetDim(psa, d + 1, lbs[d], counts[d]) || counts[d] == 0) return true;
    std::vector<LONG> idx(lbs);
    for (;;) {
        if (!AppendElement(psa, idx.data(), strText, lMaxLen, nDepth)) return false;
        UINT d = 0;
        // Full positions are reset and the carry moves on. Counts 2, 1, 2 give (0,0,0), (1,0,0),
        // (0,0,1), (1,0,1); then each position is full, d reaches 3 and the walk ends.
        while (d < nDims && pos[d] + 1 == counts[d]) {
            pos[d] = 0;
            idx[d] = lbs[d];
            ++d;
        }
        if (d == nDims) return true;
        idx[d] = IndexAt(lbs[d], ++pos[d]);
    }
}

} // namespace

void VariantToString(const VARIANT& vValue, std::string& strText, LONG lMaxLen)
{
    // The result only tells the enclosing loops to stop, so it is of no use at the top level.
    AppendValue(vValue, strText, lMaxLen, 0);
}
