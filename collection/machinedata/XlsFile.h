// CXls: the collection service's handle on one spreadsheet file, over the spreadsheet library's
// object XlsObj (support/xls/ZXls.h), created by CLSID in this process. Cells are addressed by
// CRef on the first worksheet. Every COM error of the library becomes one of the service's
// application errors (TranslateXlsError).
//
// The file-information VARIANT belongs to the owner (CXlsSheet): objects given the same VARIANT
// share the library's index of the file.
#pragma once

#include "collection/machinedata/XlsRef.h"
#include "foundation/BasicError.h"
#include "platform/oleaut/ComUtil.h"
#include "support/xls/ZXls.h"

#include <string>

class CXls
{
  public:
    // Class context of the library object: in-process server and handler, local and remote
    // server.
    static constexpr DWORD XLS_CLSCTX = 23;

    CXls(VARIANT* pvFileInfo, const std::string& strFileName, LONG lcid);
    // Closes the file (every error ignored) and releases the object.
    virtual ~CXls();
    CXls(const CXls&) = delete;
    CXls& operator=(const CXls&) = delete;

    // Creates the object on first use and binds it to the file name; S_OK, or E_FAIL after the
    // error is reported.
    HRESULT Init();
    // Open for writing / reading; error 56 ("CXls") when not ready, library errors translated.
    void WrOpen();
    void RdOpen();
    // Closes (saving when open for writing); nothing when not ready.
    void Close();

    // The cell as a number (converted); error 56 when not ready.
    double RdNumber(const CRef& cell);
    // The cell as text without trailing white space; error 56 when not ready.
    std::string RdText(const CRef& cell);
    // Anything but a text counts as a number, an empty cell too.
    bool IsNumber(const CRef& cell);
    void WrNumber(const CRef& cell, double dValue);
    void WrText(const CRef& cell, const std::string& strValue);

    const std::string& GetFileName() const { return m_strFileName; }
    // Rebinds to another file at the next Init (empty: none).
    void SetFileName(const std::string& strFileName) { m_strFileName = strFileName; }
    // The whole first worksheet; E_FAIL after every kind of error is reported.
    HRESULT GetCompleteFile(VARIANT* pvTable);

    // The object exists, the file information holds an object and a file is named.
    bool IsReady() const;

  private:
    void CheckReady(const char* pszFunction) const;
    // Throws the translated error when hr failed.
    void Check(HRESULT hr, const char* pszFunction);
    _variant_t ReadCell(const CRef& cell, const char* pszFunction);

    std::string m_strFileName;
    _com_ptr_t<IXlsObj> m_pXls;
    VARIANT* m_pvFileInfo = nullptr; // not owned
    LONG m_lcid = 0;
};

// The service's application error for a COM error of the spreadsheet library, for the function.
CAppError TranslateXlsError(const _com_error& e, const char* pszFunction, const CXls& xls);
