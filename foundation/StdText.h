// Localised texts of a program: an INI-format text file per language beside the program,
// "<module path without extension>_%4i.txt" with the LCID, read by section and key.
//
// A text that is not found is answered with its own address, the missing-text marker
// "[section].key", so that it shows up in the user interface instead of failing. Texts
// with arguments are formatted only when they hold the conversions the program expects,
// in its order, and match the arguments it passes; a text file is edited by people, so a
// text that does not fit is shown unformatted with a note instead of being formatted.
#pragma once

#include "foundation/SafeFormat.h"
#include "platform/oleaut/WinTypes.h"

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A menu as plain data: top-level items with their popups.
struct tagMenuItem {
    std::string strText;
    UINT nID = 0; // command identifier
    bool bSeparator = false;
    std::vector<tagMenuItem> subMenu; // the item's popup (top-level items)
};
struct tagMenu {
    std::vector<tagMenuItem> items;
};

class CStdText
{
  public:
    // Registers the object as the program's text table (one per process).
    CStdText();
    virtual ~CStdText();
    CStdText(const CStdText&) = delete;
    CStdText& operator=(const CStdText&) = delete;

    // Selects the text file of the named module (null or a module that is not loaded: the
    // program's own file) for the LCID. S_OK when the file can be opened for reading, E_FAIL
    // otherwise or when the module's file name has no extension; the name is kept either way.
    HRESULT Init(const char* pszModuleName, LCID lcid);
    // The same from the module's file path.
    HRESULT InitFromModulePath(const std::string& strModulePath, LCID lcid);
    std::string GetFileName() const;
    // The text file name of a module path and LCID ("C:\Dcs\ZDas.exe", 1033 ->
    // "C:\Dcs\ZDas_1033.txt"); false when the file name has no extension (the whole path is
    // then taken as the stem).
    static bool MakeFileName(const std::string& strModulePath, LCID lcid, std::string& strFileName);

    // The registered text table, or null.
    static CStdText* GetThis() noexcept;

    // "[section].key".
    static std::string MissingTextMarker(std::string_view section, std::string_view key);

    // The value of key in section (at most 254 characters, "\n" in the file gives a line
    // feed). A missing key or an empty value gives the marker and E_FAIL; without a
    // registered text table E_FAIL and the text unchanged.
    static HRESULT GetText(const char* pszSection, const char* pszKey, std::string& strText);
    static HRESULT GetText(const char* pszSection, int nKey, std::string& strText);

    // Reads the text and formats it with the arguments when it holds the conversions of the
    // required format in their order and they match the arguments. Otherwise the result is
    // the text, " \n - Format CString missing: " and the required format, with every "%"
    // doubled, and E_FAIL; a missing text gives the marker and E_FAIL.
    static HRESULT FormatV(const char* pszSection, const char* pszKey, const char* pszRequired, std::string& strText,
                           std::span<const dcs::FormatArg> args);
    template <class... Args>
    static HRESULT Format(const char* pszSection, const char* pszKey, const char* pszRequired, std::string& strText,
                          const Args&... args)
    {
        const dcs::FormatArg list[sizeof...(Args) + 1] = {dcs::FormatArg(args)..., dcs::FormatArg(0)};
        return FormatV(pszSection, pszKey, pszRequired, strText,
                       std::span<const dcs::FormatArg>(list, sizeof...(Args)));
    }
    // Format on section "Errors" with the key "%li%s" (number and suffix).
    template <class... Args>
    static HRESULT FormatErrorText(LONG lErrNo, const char* pszSuffix, const char* pszRequired, std::string& strText,
                                   const Args&... args)
    {
        const std::string key = std::to_string(lErrNo) + (pszSuffix ? pszSuffix : "");
        return Format("Errors", key.c_str(), pszRequired, strText, args...);
    }
    // The conversion test: the text holds the pieces of the required format in order.
    static bool CheckRequiredFormat(std::string_view text, std::string_view required);

    // Sets control nID of a dialog (anything with SetDlgItemText(int, std::string)) to the text
    // of key pszName in section "Dialog" (the missing-text marker when it is missing).
    template <class TDialog> static HRESULT SetDlgItemText(TDialog& dlg, int nID, const char* pszName)
    {
        std::string text;
        const HRESULT hr = GetText("Dialog", pszName, text);
        dlg.SetDlgItemText(nID, text);
        return hr;
    }

    // Checks a key list (ended by an empty string or null): "\nSection" starts a section of
    // named keys, "\tSection,0-3,7-8" checks numbered keys, any other entry is a key of the
    // current section. Every missing key is reported as application error 7; S_OK when all
    // are present.
    static HRESULT CheckForMissingText(const char* const* ppszKeys);
    static HRESULT CheckForMissingText(const std::vector<std::string>& keys);

    // Replaces the menu's texts by those of section "Menus": top-level item p by key "p",
    // item i of its popup by key "p_i" (which also names its help text "p_i_h").
    static HRESULT TranslateMenu(tagMenu& menu);
    // The help text of a menu command (key "NoHelp" for command 0); E_FAIL and an empty text
    // for a command the translated menus do not hold.
    static HRESULT GetMenuHelpText(UINT nID, std::string& strText);

  private:
    mutable std::mutex m_lock;
    std::string m_strFileName;
    std::map<WORD, std::string> m_helpKeys;
};

// The n-th field (counted from 1) of a text split at any of the separator characters; an
// empty field and false when there is no such field.
bool GetToken(std::string_view text, std::string& strField, int n, const char* pszSeparators);
