// The worker's configuration record g_WorkCfg: the settings the module's services read. The
// worker fills it from ZPH.ini and the collection service's ZDcs.ini at its initialisation (on
// the runtime's thread, before its own thread starts); afterwards it is only read. Until then
// every switch is off.
#pragma once

#include <string>
#include <vector>

namespace dcs::zph
{

// One machine of the line: its type (replaces "$$$" in the handshake variable names), its serial
// number (the machine in the recipe database) and the HMI variables that receive its database id.
struct ZDCS {
    std::string strType;
    std::string strSerialNo;
    std::vector<std::string> strDbIdVars;
};

struct tagWorkCfg {
    // [general]
    bool bVWStudio = false;
    long lLanguage = 1033;
    long lLogFileLen = 100;
    long lDebugLevel = 0;
    // Byte order of the values exchanged with the PLC (CVisiVariant::SwapBytes): the two 16-bit
    // halves of a 32-bit value change places, and the two bytes of each 16-bit word.
    bool bWordSwap = false;
    bool bByteSwap = false;
    std::string strDcsIni;
    std::string strMdbPath;

    // [VisiWin]: the handshake variables (after the name rule; "$$$" still in them).
    std::string R_DBID, W_DBID, R_DevNo, W_DevNo, R_DevVer, W_DevVer, R_Error, W_Error, R_CMD, W_CMD;
    std::string R_RECIPE_ID, W_RECIPE_ID, R_INIT_GRP, W_INIT_GRP;
    int nMcCount = 0;
    std::string R_MC; // a format with one "%02i" for the index 1 .. nMcCount
    int nMsCount = 0;
    std::string R_MS;
    std::string W_ERR_MSG, R_DB_ALL, W_DB_ALL;
    int nDbLen = 0;
    int nWDbLen = 0;
    int nOffsetUnitCount = 0;
    int nMaxUnits = 0;

    // ZDcs.ini
    std::string strProjectMdb;
    std::vector<ZDCS> machines;
};

extern tagWorkCfg g_WorkCfg;

} // namespace dcs::zph
