// The spreadsheet templates: templates of machine types that are no longer configured are
// deleted, outdated ones are copied anew from the language template and filled with the HMI
// texts of the copy list and the preset text list, one worksheet per language.
#include "setupcopy/SetupCopy.h"

#include "platform/oleaut/CodePage.h"
#include "platform/win/FileSeam.h"
#include "platform/win/Files.h"
#include "platform/win/Paths.h"
#include "platform/win/Profile.h"
#include "platform/win/Timers.h"

#include "platform/base/Text.h"
#include <algorithm>
#include <cctype>
#include <cmath>

namespace
{

// How the HMI text object turns the texts of its database into strings. The databases hold
// their texts as Unicode here, so the conversion through the process's own code page gives
// them unchanged; the conversion through the code page of the text's language (1) would read
// every character beyond ASCII a second time as a byte of that code page.
constexpr LONG kTextConversion = 0;

void CheckHr(HRESULT hr, IUnknown* pUnk, REFIID iid)
{
    if (FAILED(hr)) _com_issue_errorex(hr, pUnk, iid);
}

// Writes one text into a cell; a cell that cannot be written is logged and skipped (with the
// cell's name as extended message).
void WriteTextCell(IXlsObj* pXls, int nTable, int nRow, int nColumn, VARIANT* pFileInfo, const std::u16string& text,
                   const char* pszFunction)
{
    _variant_t value(_bstr_t(text.c_str()));
    const HRESULT hr = pXls->WriteCell(nTable, nRow, nColumn, pFileInfo, &value);
    if (SUCCEEDED(hr)) return;
    try {
        _com_issue_errorex(hr, pXls, dcs::IidOf<IXlsObj>::value);
    } catch (const _com_error& e) {
        BSTR ref = nullptr;
        const std::string cell = SUCCEEDED(pXls->RefAsString(nRow, nColumn, &ref)) ? _bstr_t(ref, false).str() : "";
        CAppError error(CBasicError(e, cell.c_str(), pszFunction));
        LogError(error);
    }
}

// The file a template is filled in: a copy beside the template, moved into place when every
// language is in, so that a run that ends part-way (an error, a kill, a power cut) leaves the
// old template, whose time stamps make the next run rebuild it.
std::string FillFileOf(const std::string& strTarget)
{
    return strTarget + ".new";
}

// The fill files of one run; those not moved into place are removed when the run ends.
class CFillFiles
{
  public:
    CFillFiles() = default;
    CFillFiles(const CFillFiles&) = delete;
    CFillFiles& operator=(const CFillFiles&) = delete;
    ~CFillFiles()
    {
        for (const std::string& name : m_names)
            ::DeleteFileA(name.c_str());
    }
    void Add(const std::string& name)
    {
        if (std::find(m_names.begin(), m_names.end(), name) == m_names.end()) m_names.push_back(name);
    }
    // Moves the filled copy over the template (the file seam: synced, renamed, folder synced).
    void Commit(const std::string& strFill, const std::string& strTarget, const char* pszFunction)
    {
        if (!dcs::win::seam::CommitBeside(dcs::win::ToNativePath(strFill), dcs::win::ToNativePath(strTarget)))
            throw CAppError(SCERR_OPEN_FILE, (strFill + " -> " + strTarget).c_str(), pszFunction);
        m_names.erase(std::remove(m_names.begin(), m_names.end(), strFill), m_names.end());
    }

  private:
    std::vector<std::string> m_names;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Unused templates
// ---------------------------------------------------------------------------------------------

void CWork::DeleteUnusedTemplates()
{
    // Only the folder whose templates this run keeps: the copy directory when one is given.
    const std::string dir = TargetDir();
    std::vector<std::string> unused;
    for (const dcs::win::FoundFile& file : dcs::win::FindFiles(dir + "D???.XLS")) {
        if (file.attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const bool bUsed =
            std::any_of(m_Cfg.machineTypes.begin(), m_Cfg.machineTypes.end(),
                        [&](const std::string& type) { return dcs::base::StartsWithNoCase(file.name, "D" + type); });
        if (!bUsed) unused.push_back(file.name);
    }
    for (const std::string& name : unused) {
        if (::DeleteFileA((dir + name).c_str()))
            LogText("Template '%s' deleted: its machine type is not configured.", name.c_str());
    }
    // Fill files that a run ended by a kill or a power cut left behind.
    for (const dcs::win::FoundFile& file : dcs::win::FindFiles(FillFileOf(dir + "D???.XLS")))
        if (!(file.attributes & FILE_ATTRIBUTE_DIRECTORY)) ::DeleteFileA((dir + file.name).c_str());
}

// ---------------------------------------------------------------------------------------------
// Template fill
// ---------------------------------------------------------------------------------------------

void CWork::CopyText()
{
    const _SETUP_CONFIG& cfg = m_Cfg;
    const IID& iid = dcs::IidOf<IXlsObj>::value;
    const DWORD dwStart = ::GetTickCount();

    // Which templates are outdated; each machine type once.
    std::vector<std::string> types;
    for (const std::string& type : cfg.machineTypes)
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    std::vector<std::string> refresh;
    for (const std::string& type : types) {
        const std::string target = TargetTemplate(type);
        const bool bUpToDate = FileExists(target) && !IsMoreRecent(target, cfg.strProjectFile, true) &&
                               !IsMoreRecent(target, cfg.strPresetTextList, true) &&
                               !IsMoreRecent(target, cfg.strZDcsIni, true) &&
                               !IsMoreRecent(target, cfg.strOwnIni, true);
        refresh.push_back(bUpToDate ? std::string() : target);
    }

    Print("Copy text\n{\n   ");
    CFillFiles fillFiles;
    for (int k = 0; k < cfg.nLanguages; ++k) {
        const LONG lcid = cfg.lcid[k];
        for (size_t m = 0; m < types.size(); ++m) {
            const std::string& type = types[m];
            const std::string& target = refresh[m];
            if (target.empty()) {
                LogText("Info - Template of machine '%s' is up to date.", type.c_str());
                Print("Info - Template of machine '%s' is up to date.\n   ", type.c_str());
                continue;
            }
            int nMissing = 0;
            const std::string fill = FillFileOf(target);
            try {
                if (k == 0) {
                    // A template that cannot be replaced (read-only) is refused as a copy onto it is.
                    const DWORD dwAttributes = ::GetFileAttributesA(target.c_str());
                    fillFiles.Add(fill);
                    if ((dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_READONLY)) ||
                        !::CopyFileA(cfg.strSourceTemplate.c_str(), fill.c_str(), FALSE))
                        throw CAppError(SCERR_OPEN_FILE, (cfg.strSourceTemplate + " -> " + target).c_str(),
                                        "CWork::CopyText");
                }
                _variant_t fileInfo;
                CheckHr(m_pXls->Close(), m_pXls, iid);
                _bstr_t name(fill.c_str());
                CheckHr(m_pXls->Init(name, &fileInfo, 0, cfg.bUseTraceView ? 1 : 0), m_pXls, iid);
                CheckHr(m_pXls->OpenWrite(), m_pXls, iid);
                if (k == 0) ClearFractionalNumbers(0, &fileInfo);
                ProcessINICopyList(type, nMissing, lcid, k, &fileInfo);
                if (!cfg.bSimulation) ProcessPrestsTextList(type, nMissing, lcid, k, &fileInfo);
                if (!cfg.strFilter[k].empty()) {
                    _bstr_t filter(cfg.strFilter[k].c_str());
                    CheckHr(m_pXls->ClearAllText(filter, &fileInfo), m_pXls, iid);
                }
                CheckHr(m_pXls->Close(), m_pXls, iid);
                if (k == cfg.nLanguages - 1) fillFiles.Commit(fill, target, "CWork::CopyText");
            } catch (...) {
                // The half-filled copy goes (with every other fill file of this run, when the
                // run ends); the template stays as it was, outdated, and the next run rebuilds it.
                try {
                    m_pXls->Close();
                } catch (...) {
                }
                CAppError error = ErrorFromCurrentException("CWork::CopyText");
                throw error;
            }
            LogText("Info - Machine: '%s' Table: '%i'. Number of missing text entries: '%i'", type.c_str(), k + 1,
                    nMissing);
            Print("Info - Machine: '%s' Table: '%i'. Number of missing text entries: '%i'\n   ", type.c_str(), k + 1,
                  nMissing);
        }
    }
    Print("\n} -- Time= %li\n", static_cast<long>(::GetTickCount() - dwStart));
}

void CWork::ClearFractionalNumbers(int nTable, VARIANT* pFileInfo)
{
    const IID& iid = dcs::IidOf<IXlsObj>::value;
    LONG lFirstRow = 0, lFirstColumn = 0, lRowEnd = 0, lColumnEnd = 0;
    CheckHr(m_pXls->GetDimensionOfTable(nTable, &lFirstRow, &lFirstColumn, &lRowEnd, &lColumnEnd, pFileInfo), m_pXls,
            iid);
    for (LONG row = lFirstRow; row < lRowEnd; ++row) {
        if (row % 80 == 0) Print(">");
        for (LONG column = lFirstColumn; column < lColumnEnd; ++column) {
            _variant_t value;
            CheckHr(m_pXls->ReadCell(nTable, static_cast<int>(row), static_cast<int>(column), pFileInfo, &value),
                    m_pXls, iid);
            if (value.vt != VT_R8) continue;
            // Negative numbers have negative fractions: the size of the fraction counts.
            if (std::fabs(value.dblVal - std::trunc(value.dblVal)) < 0.01) continue;
            _variant_t zero(0.0);
            CheckHr(m_pXls->WriteCell(nTable, static_cast<int>(row), static_cast<int>(column), pFileInfo, &zero),
                    m_pXls, iid);
        }
    }
}

void CWork::ProcessINICopyList(const std::string& strType, int& nMissing, LONG lcid, int nTable, VARIANT* pFileInfo)
{
    try {
        const IID& iid = dcs::IidOf<IXlsObj>::value;
        int nTexts = 0;
        for (const _COPY_ENTRY& entry : m_CopyList) {
            int nRow = 0, nColumn = 0;
            _bstr_t target(entry.strTarget.c_str());
            CheckHr(m_pXls->RefAsRowColumn(target, &nRow, &nColumn), m_pXls, iid);
            std::string prefix = entry.strKeyPrefix;
            for (size_t pos = 0; (pos = prefix.find("$$$", pos)) != std::string::npos; pos += strType.size())
                prefix.replace(pos, 3, strType);

            for (int i = 0; i < entry.nCount; ++i) {
                const std::string key = prefix + std::to_string(entry.nFirst + i);
                std::u16string text;
                if (m_Cfg.bSimulation) {
                    text = dcs::AnsiToWide(key);
                } else {
                    if (!GetHmiText(lcid, dcs::AnsiToWide(key), text)) {
                        if (IsVerbose()) Print("   Waring - Missing text: '%s'\n", key.c_str());
                        ++nMissing;
                        text = dcs::AnsiToWide(key);
                    }
                }
                if (nTexts++ % 80 == 0) Print(">");
                WriteTextCell(m_pXls, nTable, nRow, nColumn, pFileInfo, text, "CWork::ProcessINICopyList");
                if (entry.bDownwards)
                    ++nRow;
                else
                    ++nColumn;
            }
        }
    } catch (...) {
        CAppError error = ErrorFromCurrentException("CWork::ProcessINICopyList");
        error.AddToList();
        throw error;
    }
}

void CWork::ProcessPrestsTextList(const std::string& strType, int& nMissing, LONG lcid, int nTable, VARIANT* pFileInfo)
{
    const IID& iid = dcs::IidOf<IXlsObj>::value;
    const auto lines = dcs::win::ReadProfileSection(m_Cfg.strPresetTextList, strType);
    if (!lines) return;
    int nLine = 0;
    for (const std::string& line : *lines) {
        const size_t semi = line.find(';');
        if (semi == std::string::npos) {
            char ext[1024];
            std::snprintf(ext, sizeof ext, "Section: '%s', Line= '%s'", strType.c_str(), line.c_str());
            throw CAppError(SCERR_PRESET_LINE, ext, "CWork::ProcessPrestsTextList");
        }
        const std::string text = std::string(dcs::base::TrimRight(line.substr(0, semi), dcs::base::kSpaceTab));
        std::string cell = dcs::base::TrimCopy(line.substr(semi + 1), dcs::base::kSpaceTab);
        cell = cell.substr(0, cell.find_first_of(" \t;"));

        int nRow = 0, nColumn = 0;
        _bstr_t bsCell(cell.c_str());
        CheckHr(m_pXls->RefAsRowColumn(bsCell, &nRow, &nColumn), m_pXls, iid);
        if (nLine++ % 50 == 0) Print(">");

        std::u16string value;
        try {
            value = ExpandTextReferences(dcs::AnsiToWide(text), lcid);
        } catch (const _com_error& e) {
            if (e.Error() != HR_TEXT_ADDRESS_UNKNOWN) throw;
            if (IsVerbose()) Print("   Waring - Missing text: '%s'\n", text.c_str());
            ++nMissing;
            value = dcs::AnsiToWide(text);
        }
        WriteTextCell(m_pXls, nTable, nRow, nColumn - 2, pFileInfo, value, "CWork::ProcessPrestsTextList");
    }
    Print("\n");
}

bool CWork::GetHmiText(LONG lcid, const std::u16string& strKey, std::u16string& strText)
{
    // Texts do not change during a run: every key is looked up once per language.
    auto& texts = m_TextCache[lcid];
    auto it = texts.find(strKey);
    if (it == texts.end()) {
        _bstr_t bsKey(strKey.c_str());
        BSTR text = nullptr;
        const HRESULT hr = m_pVisuMdb->GetText(lcid, bsKey, kTextConversion, &text);
        _bstr_t result(text, false);
        std::optional<std::u16string> value;
        if (hr != HR_TEXT_ADDRESS_UNKNOWN) {
            CheckHr(hr, m_pVisuMdb, dcs::IidOf<IVisuTextObj>::value);
            value = result.wstr();
        }
        it = texts.emplace(strKey, std::move(value)).first;
    }
    if (!it->second) return false;
    strText = *it->second;
    return true;
}

std::u16string CWork::ExpandTextReferences(const std::u16string& strText, LONG lcid)
{
    if (strText.find(u'@') == std::u16string::npos) return strText;
    std::u16string result;
    size_t pos = 0;
    while (pos < strText.size()) {
        const size_t at = strText.find(u'@', pos);
        if (at == std::u16string::npos) {
            result.append(strText, pos, std::u16string::npos);
            break;
        }
        result.append(strText, pos, at - pos);
        size_t end = strText.find_first_of(u" !", at);
        if (end == std::u16string::npos) end = strText.size();
        std::u16string key = strText.substr(at, std::min<size_t>(end - at, 255));
        std::u16string text;
        if (!GetHmiText(lcid, key, text)) _com_issue_error(HR_TEXT_ADDRESS_UNKNOWN);
        result += text;
        pos = end;
        if (pos < strText.size() && strText[pos] == u'!') ++pos; // "!" only ends the reference
    }
    if (result.size() > 1023) result.resize(1023);
    return result;
}
