// The keys that the data server's text file must hold (ZDas_<LCID>.txt), in the form of
// CStdText::CheckForMissingText.
#pragma once

namespace dcs::das
{
// Ended by a null entry.
extern const char* const g_ZDasTextKeys[];
} // namespace dcs::das
