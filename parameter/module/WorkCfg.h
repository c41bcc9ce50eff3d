// The worker's configuration record g_WorkCfg: the settings the module's services read. The
// worker fills it from ZPH.ini at its initialisation; until then every switch is off.
#pragma once

namespace dcs::zph
{

struct tagWorkCfg {
    // Byte order of the values exchanged with the PLC (CVisiVariant::SwapBytes): the two 16-bit
    // halves of a 32-bit value change places, and the two bytes of each 16-bit word.
    bool bWordSwap = false;
    bool bByteSwap = false;
};

extern tagWorkCfg g_WorkCfg;

} // namespace dcs::zph
