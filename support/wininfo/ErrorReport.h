// The COM error information of ZarvoInfo's classes.
#pragma once

#include "platform/oleaut/OleAuto.h"

#include <string>

namespace zarvoinfo
{
// Sets the thread's error information (interface riid, source, description) and returns hr.
HRESULT ReportError(HRESULT hr, REFIID riid, const char* source, const std::string& description);
} // namespace zarvoinfo
