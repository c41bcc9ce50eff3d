// The COM interface of the HMI text library ZVisuMdb, as its type library gives it.
#pragma once

#include "platform/com/Dispatch.h"
#include "platform/com/MethodTable.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

// Type library ZVISUMDBLib 1.0.
inline constexpr GUID LIBID_ZVISUMDBLib = dcs::GuidFromLiteral("{2D697495-9C55-11D5-A02A-00A0C9E77613}");

// Dual interface: dispatch ids 1 to 5 in this order.
struct IVisuTextObj : IDispatch {
    // The order of these methods is the vtable layout that compiled clients call through; moving
    // or inserting one makes them call the wrong slot.
    virtual HRESULT Init(BSTR bsDBName) = 0;
    virtual HRESULT GetText(LONG lcid, BSTR bsKey, LONG bAsUNICODE, BSTR* pbsText) = 0;
    virtual HRESULT GetVersion(BSTR* pbsVersion) = 0;
    virtual HRESULT Open() = 0;
    virtual HRESULT Close() = 0;

  protected:
    // Neither public nor virtual, so an interface pointer cannot be deleted from outside; objects
    // end through Release.
    ~IVisuTextObj() = default;
};
DCS_DECLARE_IID(IVisuTextObj, "{2D6974A2-9C55-11D5-A02A-00A0C9E77613}");
inline constexpr IID IID_IVisuTextObj = dcs::IidOf<IVisuTextObj>::value;

DCS_INTERFACE_METHODS(IVisuTextObj, &IVisuTextObj::GetTypeInfoCount, &IVisuTextObj::GetTypeInfo,
                      &IVisuTextObj::GetIDsOfNames, &IVisuTextObj::Invoke, &IVisuTextObj::Init, &IVisuTextObj::GetText,
                      &IVisuTextObj::GetVersion, &IVisuTextObj::Open, &IVisuTextObj::Close);
// The method number is the zero-based place in the method list above: the four IDispatch methods
// take 0 to 3, so Init is 4 and Close is 8. An entry moved in that list needs its number changed
// here too, or a call by name reaches another method.
DCS_DISPATCH_MEMBERS(IVisuTextObj, {.name = u"Init", .id = 1, .method = 4},
                     {.name = u"GetText", .id = 2, .method = 5, .retval = true},
                     {.name = u"GetVersion", .id = 3, .method = 6, .retval = true},
                     {.name = u"Open", .id = 4, .method = 7}, {.name = u"Close", .id = 5, .method = 8});

// Class VisuTextObj.
inline constexpr CLSID CLSID_VisuTextObj = dcs::GuidFromLiteral("{2D6974A3-9C55-11D5-A02A-00A0C9E77613}");
#define ZVISUMDB_PROGID "ZVisuMdb.VisuTextObj.1"
#define ZVISUMDB_VI_PROGID "ZVisuMdb.VisuTextObj"
