// setupcopy32: brings an installation of the collection service up to date. It copies INI
// values into ZDcs.ini, rebuilds the preset text list from the preset definitions and fills
// the spreadsheet templates with the HMI texts of one or two languages.
#pragma once

#include "foundation/BasicError.h"
#include "foundation/Log.h"
#include "platform/oleaut/WinTypes.h"
#include "setupcopy/SupportItf.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Error numbers of the program (texts in the built-in table, see InitSetupCopyErrors).
constexpr LONG SCERR_NO_ERROR = 0;
constexpr LONG SCERR_NEW_FAILED = 1;
constexpr LONG SCERR_FILE_NOT_FOUND = 2;
constexpr LONG SCERR_OPEN_FILE = 3;
constexpr LONG SCERR_INI_MISSING = 4;
constexpr LONG SCERR_TEXT_FILE_MISSING = 5;
constexpr LONG SCERR_NO_ERROR_STRUCTURE = 6;
constexpr LONG SCERR_TEXT_MISSING = 7;
constexpr LONG SCERR_INI_ENTRY_MISSING = 8;
constexpr LONG SCERR_COPY_SECTION = 9;
constexpr LONG SCERR_PRESET_LIST_INVALID = 10;
constexpr LONG SCERR_PRESET_LINE = 11;
constexpr LONG SCERR_INI_ENTRY_STRUCTURE = 12;
constexpr LONG SCERR_ARGUMENTS = 14;

// HRESULTs of the support servers that the program treats as answers, not failures.
constexpr HRESULT HR_PRESETS_UNKNOWN_MACHINE_TYPE = static_cast<HRESULT>(0x8004020C);
constexpr HRESULT HR_TEXT_ADDRESS_UNKNOWN = static_cast<HRESULT>(0x80040209);

// ProgIDs of the support classes.
inline constexpr char PROGID_XLSOBJ[] = "ZXls.XlsObj";
inline constexpr char PROGID_VISUTEXTOBJ[] = "ZVisuMdb.VisuTextObj";
inline constexpr char PROGID_PRESETDEFS[] = "ZPresetsMdb.PresetDefs";

// ---------------------------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------------------------

// Sets the program's error texts and fills the module record and the base texts.
void InitSetupCopyErrors();
// The program's file in Windows form (the running program unless set for tests) and its
// directory with a trailing backslash.
std::string GetProgramFile();
std::string GetProgramDir();
void SetProgramFile(const std::string& strPath);
// The process-wide log.
CLog& GetLog();
// Verbose flag (-v): missing texts are listed on the console.
bool IsVerbose();
void SetVerbose(bool bVerbose);

// Writes a printf-style line into the log (the format is the program's own).
void LogText(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Prints to standard output (printf-style).
void Print(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

// Reports an error and writes it into the log; a nested call does nothing.
void LogError(CBasicError& error);
// Copies the log to the console: for every line with ";" the text after the first ";".
void DumpLogFile();

// Turns the exception being handled into an error object: the program's error objects as
// they are, every other kind with the extended message and function name given.
CAppError ErrorFromCurrentException(const char* pszFunction, const char* pszExtMsg = "");

// The exit code of a run that failed with this error number: the number when it is 1..255,
// else 255 (a failure never exits with 0, and the system keeps only 8 bits).
int ExitCodeOfError(LONG lErrorNo);

// ---------------------------------------------------------------------------------------------
// INI helpers
// ---------------------------------------------------------------------------------------------

// The value of a key, at most nSize - 1 characters; empty when missing. A missing or empty
// value of a required key throws error 8.
std::string RdString(const char* pszSection, const char* pszKey, const std::string& strFile, bool bRequired,
                     DWORD nSize = 1024);
// The lines of a whole section; a missing or empty section throws error 8.
std::vector<std::string> RdSection(const char* pszSection, const std::string& strFile);
int RdInt(const char* pszSection, const char* pszKey, int nDefault, const std::string& strFile);
bool FileExists(const std::string& strPath);
// A relative path made full against the directory; a full path normalised.
std::string MakeFullPath(const std::string& strPath, const std::string& strDir);

// ---------------------------------------------------------------------------------------------
// The work
// ---------------------------------------------------------------------------------------------

// One line of the copy list: count texts "<prefix><first + i>" written from a target cell.
struct _COPY_ENTRY {
    std::string strKeyPrefix; // ends with "."; "$$$" stands for the machine type
    int nFirst = 0;
    int nCount = 0; // 0: a comment line
    bool bDownwards = false;
    std::string strTarget;
};

// What ReadIni finds out about the installation.
struct _SETUP_CONFIG {
    std::string strSourceTemplate;
    int nLanguages = 1;
    LONG lcid[2] = {0, 0};
    std::u16string strFilter[2];
    std::string strOwnIni;
    std::string strZDcsIni;
    std::string strProjectFile;
    std::string strTemplatesDir;
    std::string strParameterIni;
    int nMachines = 1;
    int nAlarms = 256;
    int nWarnings = 256;
    int nRejects = 48;
    std::string strFileID;
    int nMaxPresets = 3000;
    std::string strPresetTextList;
    std::string strPresetDefsMdb;
    std::vector<std::string> machineTypes;
    std::vector<std::string> serialNos;
    std::string strPresetRange;
    int nMode = -1;
    bool bUseTraceView = false;
    bool bSimulation = true;
};

class CWork
{
  public:
    CWork() = default;
    ~CWork();
    CWork(const CWork&) = delete;
    CWork& operator=(const CWork&) = delete;

    // Configuration, INI copy, copy list, templates entry, the COM objects.
    void ReadIni();
    // Decides whether the preset text list is due and rebuilds it.
    void GetPrestsTextList();
    void CreatePresetsTextList(IPresetDefsPtr& pDefs);
    // Deletes the templates of machine types that are no longer configured.
    void DeleteUnusedTemplates();
    // Refreshes every outdated template with the texts of every language.
    void CopyText();

    void ProcessINICopyList(const std::string& strType, int& nMissing, LONG lcid, int nTable, VARIANT* pFileInfo);
    void ProcessPrestsTextList(const std::string& strType, int& nMissing, LONG lcid, int nTable, VARIANT* pFileInfo);
    // The text with every "@key" reference replaced by its HMI text; throws _com_error.
    std::u16string ExpandTextReferences(const std::u16string& strText, LONG lcid);
    // The HMI text of a key; false when the key has no text; other failures throw _com_error.
    bool GetHmiText(LONG lcid, const std::u16string& strKey, std::u16string& strText);
    // Sets every number cell of the worksheet with a fractional part of 0.01 or more to 0.
    void ClearFractionalNumbers(int nTable, VARIANT* pFileInfo);

    // The copy directory when one is given, else the program directory.
    std::string TargetDir() const;
    // The spreadsheet template of a machine type.
    std::string TargetTemplate(const std::string& strType) const;

    static void AnalyseCopyLine(const std::string& strLine, _COPY_ENTRY& entry);
    // A value to copy, "section.key=value": false when it has no such form.
    static bool SplitCopyValue(const std::string& strEntry, std::string& strSection, std::string& strKey,
                               std::string& strValue);
    static void SetEnvDefault(const char* pszName, const std::string& strValue);
    static std::string ExpandEnv(const std::string& strText);
    // A filter text field of the templates entry as the worksheet's text.
    static std::u16string ParseFilterText(const std::string& strField);
    // true when other was written later than file (to the second); a missing file counts as
    // written at time 0.
    static bool IsMoreRecent(const std::string& strFile, const std::string& strOther, bool bLog);

    std::string m_strCopyDir; // empty, or ends with a backslash
    bool m_bAlwaysNewList = false;
    IXlsObjPtr m_pXls;
    IVisuTextObjPtr m_pVisuMdb;
    std::vector<_COPY_ENTRY> m_CopyList;
    _SETUP_CONFIG m_Cfg;

  private:
    // Texts looked up in this run, per language and key (no text: the key is unknown).
    std::map<LONG, std::unordered_map<std::u16string, std::optional<std::u16string>>> m_TextCache;

    void CopyIniValues();
    void ReadTemplatesEntry();
    void CreateObjects();
};

// The command line: true when the run ends without the work. Throws error 14.
bool AnalyseArguments(int argc, char* argv[], CWork& work);
// The usage text.
void PrintUsage();

// The whole program; returns the exit code.
int RunSetupCopy(int argc, char* argv[], const char* pszBuildDate, const char* pszBuildTime);
