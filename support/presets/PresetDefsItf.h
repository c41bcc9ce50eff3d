// The COM interface of the preset definition library ZPresetsMdb, as its type library gives it.
#pragma once

#include "platform/com/Dispatch.h"
#include "platform/com/MethodTable.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/oleaut/Unknown.h"

// Type library ZPRESETSMDBLib 1.0.
inline constexpr GUID LIBID_ZPRESETSMDBLib = dcs::GuidFromLiteral("{94197E8D-A694-11D5-A034-00A0C9E77613}");

// Dual interface: dispatch ids 1 to 4 in this order.
struct IPresetDefs : IDispatch {
    // Prepares the object for the definition database at that path; switches the library's
    // trace output (bUseTraceView not 0: on).
    virtual HRESULT Init(BSTR sbZarvoDefsPath, LONG bUseTraceView) = 0;
    // The presets of one machine type: VT_ARRAY | VT_VARIANT, 10 fields x n presets in the
    // order of their places.
    virtual HRESULT GetPresetsList(BSTR bsMachineType, VARIANT* pResult) = 0;
    virtual HRESULT GetVersion(BSTR* pbsVersion) = 0;
    // The full paths of the existing preset MDBs, each followed by "\n".
    virtual HRESULT GetListOfPresetMDBs(BSTR* bsMDBs) = 0;

  protected:
    ~IPresetDefs() = default;
};
DCS_DECLARE_IID(IPresetDefs, "{94197E9A-A694-11D5-A034-00A0C9E77613}");
inline constexpr IID IID_IPresetDefs = dcs::IidOf<IPresetDefs>::value;

DCS_INTERFACE_METHODS(IPresetDefs, &IPresetDefs::GetTypeInfoCount, &IPresetDefs::GetTypeInfo,
                      &IPresetDefs::GetIDsOfNames, &IPresetDefs::Invoke, &IPresetDefs::Init,
                      &IPresetDefs::GetPresetsList, &IPresetDefs::GetVersion, &IPresetDefs::GetListOfPresetMDBs);
DCS_DISPATCH_MEMBERS(IPresetDefs, {.name = u"Init", .id = 1, .method = 4},
                     {.name = u"GetPresetsList", .id = 2, .method = 5, .retval = true},
                     {.name = u"GetVersion", .id = 3, .method = 6, .retval = true},
                     {.name = u"GetListOfPresetMDBs", .id = 4, .method = 7, .retval = true});

// Class PresetDefs.
inline constexpr CLSID CLSID_PresetDefs = dcs::GuidFromLiteral("{94197E9D-A694-11D5-A034-00A0C9E77613}");
#define ZPRESETSMDB_PROGID "ZPresetsMdb.PresetDefs.1"
#define ZPRESETSMDB_VI_PROGID "ZPresetsMdb.PresetDefs"

// Fields of the result array (first index).
enum tagPresetField {
    PRESET_FIELD_IS_BIT_ARRAY = 0, // VT_BOOL
    PRESET_FIELD_OFFSET_OR_BITNO,  // VT_I2
    PRESET_FIELD_TYPE,             // VT_I2
    PRESET_FIELD_POSITION,         // VT_I2
    PRESET_FIELD_MACHINE_TYPE,     // VT_BSTR
    PRESET_FIELD_MDB,              // VT_BSTR
    PRESET_FIELD_PAGE_NAME,        // VT_BSTR
    PRESET_FIELD_TEXT,             // VT_BSTR
    PRESET_FIELD_VAR_NAME,         // VT_BSTR
    PRESET_FIELD_CATEGORY,         // VT_I2
    PRESET_FIELD_COUNT
};
