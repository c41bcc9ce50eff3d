// The interfaces of the support servers that setupcopy32 creates: the spreadsheet object
// (ZXls), the HMI text object (ZVisuMdb) and the preset definitions object (ZPresetsMdb).
#pragma once

#include "platform/com/Com.h"
#include "platform/oleaut/ComUtil.h"
#include "support/presets/PresetDefsItf.h"
#include "support/texts/VisuTextItf.h"
#include "support/xls/ZXls.h"

DCS_SMARTPTR_TYPEDEF(IXlsObj);
DCS_SMARTPTR_TYPEDEF(IVisuTextObj);
DCS_SMARTPTR_TYPEDEF(IPresetDefs);
