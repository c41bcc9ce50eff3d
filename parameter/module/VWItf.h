// The module's link to the HMI runtime's kernel: CVWItf checks in the variables the module needs,
// keeps a cached copy of each, reads and writes them (a single value only when it changed), and
// turns the kernel's change reports, which reach its sink VWDataObj, into thread messages to the
// worker. One link exists, a member of the worker, used only on the worker's thread.
#pragma once

#include "parameter/module/VisiVariant.h"
#include "platform/com/ComObject.h"
#include "platform/hmi/VisiWin.h"
#include "platform/oleaut/ComUtil.h"
#include "platform/oleaut/OleDateTime.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

class CDaoRecordset;

namespace dcs::zph
{

class CWork;
class CVWItf;

inline constexpr CLSID CLSID_VWDataObj = dcs::GuidFromLiteral("{E7BBBA3F-26A7-11D6-A0AA-00A0C9E77613}");

// Error numbers of the link.
constexpr LONG ZPH_ERR_CHECKIN = 9;           // the kernel does not know the name ("9a")
constexpr LONG ZPH_ERR_INDEX = 14;            // an element index outside the variable
constexpr LONG ZPH_ERR_UNKNOWN_VAR = 16;      // no descriptor for a name or id ("16a")
constexpr LONG ZPH_ERR_ARRAY_CREATE = 21;     // the array of SetArray cannot be made ("21a")
constexpr LONG ZPH_ERR_REPORT_TYPE = 27;      // a change report that is no byte array
constexpr LONG ZPH_ERR_REPORT_NO_DATA = 28;   // a change report without (enough) data

// Messages to the worker's thread.
constexpr UINT WM_ZPH_NEW_DATA = 0x401;       // WM_USER+1: R_CMD changed (wParam: its kernel id)
constexpr UINT WM_ZPH_ERROR = 0x402;          // WM_USER+2: the link failed
constexpr UINT WM_ZPH_FINISH = 0x403;         // WM_USER+3: finish the answer

// One checked-in variable.
struct _VISI_VAR_INFO {
    std::string strName; // as checked in, "$$$" replaced
    std::string strSerialNo;
    std::string strType; // what replaced "$$$"
    LONG nVisiId = -1;
    LONG lDataType = 0;
    LONG lUnused = 0;
    LONG lCount = 0;
    bool bDbId = false;
    COleDateTime tLastRead;
    std::vector<CVisiVariant> values;
};

// A preset variable (a row of M_VWPresets).
struct tagVWPresetVar {
    std::string strVWName;
    std::string strType;
    std::string strSerialNo;
    int nVWIndex = 0;
    bool bIsBitArray = false;

    // Reads the current row of the presets recordset for the machine of type and serialNo.
    void Fill(CDaoRecordset& rsVWPresets, const std::string& type, const std::string& serialNo);
    // The variable's name with every "$$$" replaced by the machine type.
    std::string GetVarName() const;
};

// The sink of the kernel's reports (coclass VWDataObj, apartment model).
class CVWDataObj final : public dcs::com::ComObject<CVWDataObj, IVWEvents>
{
  public:
    explicit CVWDataObj(CVWItf* pItf) : m_pItf(pItf) {}
    HRESULT OnValueChange(int nVarCount, VARIANT vValue, DATE dTimeStamp) override;
    HRESULT OnInitReady(DATE) override { return S_OK; }
    HRESULT OnSetSystemAlarm(int, int, BSTR, DATE) override { return S_OK; }
    HRESULT OnClearSystemAlarm(int, DATE) override { return S_OK; }

  private:
    CVWItf* m_pItf;
};

// The running object of clsid from the HMI runtime's controller (the running-object table when no
// controller can be made). The caller uses *ppObject whenever one came back, whatever the result.
bool GetActiveVWObject(REFCLSID clsid, IUnknown** ppObject);

// Every occurrence of "$$$" in strName replaced by strType.
std::string ReplaceMachineType(const std::string& strName, const std::string& strType);

class CVWItf
{
  public:
    explicit CVWItf(CWork* pOwner) : m_pOwner(pOwner) {}
    virtual ~CVWItf();
    CVWItf(const CVWItf&) = delete;
    CVWItf& operator=(const CVWItf&) = delete;

    // Connects the sink to the kernel (advise, then the kernel's event start); without a running
    // kernel it returns normally and every later kernel call fails with E_POINTER.
    void ConnectToVW();
    // Ends the kernel's events, unadvises and lets go of the kernel.
    void DisconnectFromVW();

    _VISI_VAR_INFO* CheckInVar(const std::string& strName, const std::string& strType, const std::string& strSerialNo,
                               int nMode);
    void CheckoutVar(_VISI_VAR_INFO* pInfo);
    void CheckinAllVars();
    void CheckOutAllVars();
    _VISI_VAR_INFO* GetVisiVarInfo(const char* pszName, int nVisiId);

    void GetVWValue(_VISI_VAR_INFO* pInfo);
    void GetVWArray(_VISI_VAR_INFO* pInfo);
    void GetVWValue(const std::string& strName, const std::string& strType, const std::string& strSerialNo, int nIndex,
                    bool bAsBit, VARIANT* pResult, bool bCheckInOut);
    void SetVWValue(const std::string& strName, const std::string& strType, const std::string& strSerialNo,
                    int nIndexOrBit, const VARIANT& vValue, bool bCheckInOut);
    void SetArray(_VISI_VAR_INFO* pInfo, int nIdx);
    void GetVWPresetValue(const tagVWPresetVar& preset, VARIANT* pResult);
    void SetVWPresetValue(const tagVWPresetVar& preset, VARIANT& vValue);
    void SetDBIDVarsValue(const std::string& strSerialNo, long lValue);

    void OnValueChange(int nVarCount, const VARIANT& vValue, DATE dTimeStamp);

    bool HasKernel() const { return m_pKernel != nullptr; }
    DWORD GetThreadId() const { return m_dwThreadID; }
    const std::list<std::unique_ptr<_VISI_VAR_INFO>>& Vars() const { return m_Vars; }

  private:
    void CheckThread(const char* pszFunction) const;
    VWControl* Kernel() const;

    CVWDataObj* m_pSink = nullptr; // held by the kernel's connection
    VWControl* m_pKernel = nullptr;
    DWORD m_dwCookie = 0;
    std::list<std::unique_ptr<_VISI_VAR_INFO>> m_Vars;
    CWork* m_pOwner;
    DWORD m_dwThreadID = 0;
};

} // namespace dcs::zph
