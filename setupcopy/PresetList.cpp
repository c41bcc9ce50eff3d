// The preset text list: every preset of every configured machine type with the cell that
// holds its value, rebuilt from the preset definitions when one of its sources is newer.
#include "setupcopy/SetupCopy.h"
#include "setupcopy/TempVisuPath.h"

#include "platform/oleaut/Clock.h"
#include "platform/oleaut/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/Timers.h"

#include <algorithm>
#include <memory>

namespace
{

// Seconds since 1 January 1970 of the last write; 0 when the file cannot be read.
long long LastWriteSeconds(const std::string& strFile)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExA(strFile.c_str(), GetFileExInfoStandard, &data)) return 0;
    // A directory counts as unreadable, like a missing file.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
    // FILETIME counts 100 ns ticks in two 32-bit halves, joined here before the epoch is
    // subtracted. Division drops the fraction, so two writes within the same second compare as
    // equal. Times before 1970 become 0.
    const unsigned long long ticks = (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                     data.ftLastWriteTime.dwLowDateTime;
    const long long seconds = (static_cast<long long>(ticks) - dcs::kUnixEpochFileTime) / dcs::kFileTimeTicksPerSecond;
    return seconds > 0 ? seconds : 0;
}

std::string FileNameOf(const std::string& strPath)
{
    // Both separators count: "C:\data/list.txt" gives "list.txt". A path without any is returned
    // whole.
    const size_t sep = strPath.find_last_of("\\/");
    return sep == std::string::npos ? strPath : strPath.substr(sep + 1);
}

// A text of the list: every character outside the printable ASCII range becomes a blank, so
// that a field never holds a tab, a line break or a byte of a multi-byte character.
std::string Printable(const VARIANT& v)
{
    // A BSTR is read by its stored length, so an embedded null does not end the text but becomes a
    // blank. Empty and null variants give an empty text. Other types are converted in a copy,
    // which leaves the caller's variant as it was; a failed conversion throws _com_error.
    std::u16string wide;
    if (v.vt == VT_BSTR && v.bstrVal)
        wide.assign(v.bstrVal, SysStringLen(v.bstrVal));
    else if (v.vt != VT_EMPTY && v.vt != VT_NULL) {
        _variant_t copy(v);
        copy.ChangeType(VT_BSTR);
        if (copy.bstrVal) wide.assign(copy.bstrVal, SysStringLen(copy.bstrVal));
    }
    std::string text;
    text.reserve(wide.size());
    for (char16_t c : wide)
        text.push_back(c >= 32 && c <= 126 ? static_cast<char>(c) : ' ');
    return text;
}

long VariantToLong(const VARIANT& v)
{
    _variant_t copy(v);
    copy.ChangeType(VT_I4);
    return copy.lVal;
}

// Turns a failed HRESULT into a _com_error. The object and interface id let the error carry the
// description the object has set; the safe array calls have no such object and pass null.
void CheckHr(HRESULT hr, IUnknown* pUnk, REFIID iid)
{
    if (FAILED(hr)) _com_issue_errorex(hr, pUnk, iid);
}

} // namespace

// True when strOther is newer than strFile; mind the order of the arguments. An unreadable file
// has time 0, so a missing strOther is never newer, while a missing strFile is older than any
// readable file dated after 1970. Equal times give false.
bool CWork::IsMoreRecent(const std::string& strFile, const std::string& strOther, bool bLog)
{
    const bool bMore = LastWriteSeconds(strOther) > LastWriteSeconds(strFile);
    if (bMore && bLog)
        LogText("The file '%s' is more recent than '%s'. ", FileNameOf(strOther).c_str(), FileNameOf(strFile).c_str());
    return bMore;
}

// Decides whether the list has to be made again and has CreatePresetsTextList do it. Mode 2, a
// missing list, a newer source or m_bAlwaysNewList each suffice. In simulation nothing is touched.
// Any failure leaves as a CAppError that has been added to the error list.
void CWork::GetPrestsTextList()
{
    if (m_Cfg.bSimulation) return;
    try {
        bool bRebuild = m_Cfg.nMode == 2;
        const std::string& list = m_Cfg.strPresetTextList;

        std::unique_ptr<CTempVisuPath> pVisuPath;
        if (!m_strCopyDir.empty()) pVisuPath = std::make_unique<CTempVisuPath>(m_Cfg.strPresetDefsMdb, m_strCopyDir);

        // Derives the name of the error file, "list.txt" giving "list.err". Each ".txt" in the
        // path is replaced, even in a folder name. Without a ".txt" the name stays equal to the
        // list's, and the comparison below then keeps the list itself from being deleted.
        std::string err = list;
        for (size_t pos = 0; (pos = err.find(".txt", pos)) != std::string::npos; pos += 4)
            err.replace(pos, 4, ".err");
        if (err != list && FileExists(err)) ::DeleteFileA(err.c_str());

        IPresetDefsPtr pDefs;
        if (FileExists(list)) {
            // The || stops at the first newer file, so the log names one reason, not all of them.
            if (!bRebuild)
                bRebuild = IsMoreRecent(list, m_Cfg.strProjectFile, true) ||
                           IsMoreRecent(list, m_Cfg.strZDcsIni, true) || IsMoreRecent(list, m_Cfg.strOwnIni, true);
            // The preset databases are asked for only when the plain file checks found nothing, as
            // this needs the COM object. That object is then reused if the list is rebuilt after
            // all.
            if (!bRebuild) {
                HRESULT hr = pDefs.CreateInstance(PROGID_PRESETDEFS, nullptr, CLSCTX_ALL);
                if (FAILED(hr)) _com_issue_error(hr);
                _bstr_t path(m_Cfg.strPresetDefsMdb.c_str());
                CheckHr(pDefs->Init(path, m_Cfg.bUseTraceView ? 1 : 0), pDefs, dcs::IidOf<IPresetDefs>::value);
                BSTR mdbs = nullptr;
                CheckHr(pDefs->GetListOfPresetMDBs(&mdbs), pDefs, dcs::IidOf<IPresetDefs>::value);
                // The _bstr_t takes over the returned string without copying and frees it.
                const std::string text = _bstr_t(mdbs, false).str();
                for (size_t start = 0; start < text.size() && !bRebuild;) {
                    // Splits at either line-end character. In "a.mdb\r\nb.mdb" the first cut ends
                    // at 5 and the next starts at 6, giving an empty name between \r and \n that
                    // is skipped; "b.mdb" then starts at 7. Without a further line end the rest of
                    // the text is the last name.
                    size_t end = text.find_first_of("\r\n", start);
                    if (end == std::string::npos) end = text.size();
                    const std::string mdb = text.substr(start, end - start);
                    if (!mdb.empty() && IsMoreRecent(list, mdb, true)) bRebuild = true;
                    start = end + 1;
                }
            }
        } else {
            bRebuild = true;
        }

        if (m_bAlwaysNewList || bRebuild) {
            Print("Create new PresetsTextList.txt file\n{\n");
            const DWORD start = ::GetTickCount();
            CreatePresetsTextList(pDefs);
            // Unsigned subtraction stays right when the tick counter wraps to 0 between the two
            // calls.
            Print("} -- Time= %li\n", static_cast<long>(::GetTickCount() - start));
        } else {
            Print("File PresetsTextList.txt exists.\n");
        }
        pVisuPath.reset();
        // The pointer is set on every path to here: either the database check created the object
        // or CreatePresetsTextList did. This matters because Release on an empty _com_ptr_t raises
        // an error.
        pDefs.Release();
    } catch (const CBasicError& e) {
        CAppError error(e);
        error.AddToList();
        throw error;
    } catch (...) {
        // Has to be called inside the handler, since it works on the exception being handled.
        CAppError error = ErrorFromCurrentException("CWork::GetPrestsTextList");
        error.AddToList();
        throw error;
    }
}

// Builds the list from the presets of each machine type. pDefs may come in empty; it is then
// created and initialised here and stays with the caller through the reference.
void CWork::CreatePresetsTextList(IPresetDefsPtr& pDefs)
{
    const _SETUP_CONFIG& cfg = m_Cfg;
    const IID& iidXls = dcs::IidOf<IXlsObj>::value;
    const IID& iidDefs = dcs::IidOf<IPresetDefs>::value;

    int nBaseRow = 0, nBaseColumn = 0;
    {
        _bstr_t range(cfg.strPresetRange.c_str());
        // The configured range gives the row and column from which the cell of each preset is
        // counted.
        CheckHr(m_pXls->RefAsRowColumn(range, &nBaseRow, &nBaseColumn), m_pXls, iidXls);
    }
    LogText("Create new PresetsTextList.txt");

    // The list is made in memory and then replaces the file as a whole, so that a failure
    // never leaves half a list under its name.
    std::string content = "[Info]\r\n";
    // Machines are numbered from 1 and all are listed, even those sharing a type. serialNos is
    // read with the same index, so it must have an entry for each machine type.
    for (size_t m = 0; m < cfg.machineTypes.size(); ++m)
        content += std::to_string(m + 1) + "=" + cfg.machineTypes[m] + ", " + cfg.serialNos[m] + "\r\n";

    if (!pDefs) {
        HRESULT hr = pDefs.CreateInstance(PROGID_PRESETDEFS, nullptr, CLSCTX_ALL);
        if (FAILED(hr)) _com_issue_error(hr);
        _bstr_t path(cfg.strPresetDefsMdb.c_str());
        CheckHr(pDefs->Init(path, cfg.bUseTraceView ? 1 : 0), pDefs, iidDefs);
    }

    std::vector<std::string> done;
    for (const std::string& type : cfg.machineTypes) {
        // A machine type that several machines share gets one section.
        if (std::find(done.begin(), done.end(), type) != done.end()) continue;
        done.push_back(type);

        _variant_t result;
        _bstr_t bsType(type.c_str());
        const HRESULT hr = pDefs->GetPresetsList(bsType, &result);
        if (FAILED(hr)) {
            _com_error ce(hr);
            // _com_issue_errorex always throws. Catching it at once yields the error with the
            // object's description, so that it can be printed before deciding whether to go on.
            try {
                _com_issue_errorex(hr, pDefs, iidDefs);
            } catch (const _com_error& e) {
                ce = e;
            }
            Print("CWork::CreatePresetsTextList, ce.Description='%s' \n", ce.Description().str().c_str());
            // An unknown machine type is only a warning: it gets no section and the other types
            // are still listed. Any other error ends the whole list.
            if (hr == HR_PRESETS_UNKNOWN_MACHINE_TYPE) {
                Print("   Warning: No prests found for machine : '%s'\n", type.c_str());
                continue;
            }
            throw ce;
        }
        Print("   Add prests for machine : '%s'\n", type.c_str());
        // Expected is a two-dimensional array of variants, with the fields in dimension 1 and the
        // presets in dimension 2.
        if (result.vt != (VT_ARRAY | VT_VARIANT) || result.parray == nullptr || SafeArrayGetDim(result.parray) != 2) {
            char ext[512];
            std::snprintf(ext, sizeof ext, "Machine type: '%s'", type.c_str());
            throw CAppError(SCERR_PRESET_LIST_INVALID, ext, "CWork::CreatePresetsTextList");
        }
        SAFEARRAY* psa = result.parray;
        LONG lFieldLow = 0, lFieldHigh = -1, lLow = 0, lHigh = -1;
        CheckHr(SafeArrayGetLBound(psa, 1, &lFieldLow), nullptr, IID_NULL);
        CheckHr(SafeArrayGetUBound(psa, 1, &lFieldHigh), nullptr, IID_NULL);
        CheckHr(SafeArrayGetLBound(psa, 2, &lLow), nullptr, IID_NULL);
        CheckHr(SafeArrayGetUBound(psa, 2, &lHigh), nullptr, IID_NULL);
        // Fields 0 to 8 are read below, so the bounds must include both ends. An array with fields
        // 0 to 7 is refused here, before any element is fetched.
        if (lFieldLow > 0 || lFieldHigh < 8) {
            char ext[512];
            std::snprintf(ext, sizeof ext, "Machine type: '%s'", type.c_str());
            throw CAppError(SCERR_PRESET_LIST_INVALID, ext, "CWork::CreatePresetsTextList");
        }

        content += "\r\n[" + type + "]\r\n";
        // Rows from the lower bound (at least 0), counted wide so that the largest LONG ends the loop.
        for (long long row = std::max<LONG>(lLow, 0); row <= lHigh; ++row) {
            // Loses nothing, as row lies between 0 and lHigh, which is itself a LONG.
            const LONG j = static_cast<LONG>(row);
            auto field = [&](LONG i) {
                // Field i of preset j: the index of dimension 1 first.
                LONG idx[2] = {i, j};
                _variant_t v;
                CheckHr(SafeArrayGetElement(psa, idx, &v), nullptr, IID_NULL);
                return v;
            };
            const short nPlace = static_cast<short>(VariantToLong(field(3)));
            const std::string page = Printable(field(6));
            const std::string text = Printable(field(7));
            const std::string var = Printable(field(8));
            const short nOffset = static_cast<short>(VariantToLong(field(1)));
            _variant_t bit = field(0);
            // After the conversion any number but zero is true and yields "BIT" at the end of the
            // line; zero yields "WORD".
            bit.ChangeType(VT_BOOL);

            BSTR ref = nullptr;
            // The place counts rows down from the base cell while the column stays: base row 10
            // and place 5 give row 15.
            CheckHr(m_pXls->RefAsString(nBaseRow + nPlace, nBaseColumn, &ref), m_pXls, iidXls);
            _variant_t vRef;
            vRef.vt = VT_BSTR;
            // The variant now owns the string and frees it at the end of the round.
            vRef.bstrVal = ref;
            const std::string cell = Printable(vRef);

            // With page "P1", text "Speed", cell "C15", place 5, variable "v", offset 2 and a true
            // bit, the fields read P1 - Speed, C15, 5, v, 2, BIT. Semicolons and tabs separate
            // them, with an additional tab after the cell.
            std::string line = page + " - " + text + ";\t" + cell + "\t;\t" + std::to_string(nPlace) + ";\t" + var +
                               ";\t" + std::to_string(nOffset) + ";\t" + (bit.boolVal ? "BIT" : "WORD");
            // With the line end a row takes at most 1023 bytes. The cut falls at the end, so the
            // kind and offset are lost first. It cannot split a character, since Printable leaves
            // one byte for each.
            if (line.size() > 1021) line.resize(1021);
            content += line + "\r\n";
        }
    }

    // Reached only when every type was handled without an exception, so after an earlier failure
    // the old list is still in place.
    if (!dcs::win::ReplaceFileContents(cfg.strPresetTextList, content))
        throw CAppError(SCERR_OPEN_FILE, cfg.strPresetTextList.c_str(), "CWork::CreatePresetsTextList");
}
