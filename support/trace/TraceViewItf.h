// The trace window's COM identity: type library, AppID, class and interface (the interface
// itself is declared with the trace client, foundation/Trace.h).
#pragma once

#include "foundation/Trace.h"

inline constexpr GUID LIBID_TRACEVIEWLib = dcs::GuidFromLiteral("{D0BAE723-9B2B-11D3-869A-00A0C9E77613}");
inline constexpr GUID APPID_TraceView = dcs::GuidFromLiteral("{D0BAE724-9B2B-11D3-869A-00A0C9E77613}");

constexpr const char* TRACEVIEW_LIB_HELP = "TraceView 1.0 Typbibliothek";
constexpr const char* TRACEVIEW_APPID_NAME = "TraceView";
constexpr const char* TRACEVIEW_APPID_EXE = "TraceView.EXE";
constexpr const char* DBGITF_DESCRIPTION = "Zarvo & Co -- DebugItf Class";
constexpr const char* DBGITF_PROGID = "TraceView.DbgItf.1";
constexpr const char* DBGITF_VI_PROGID = "TraceView.DbgItf";
constexpr const char* IDBGITF_HELP = "IDbgItf-Schnittstelle";
// Member ids the type library gives AddLine and AddErrorInfo.
constexpr LONG DISPID_DBGITF_ADDLINE = 0x60010000;
constexpr LONG DISPID_DBGITF_ADDERRORINFO = 0x60010001;
