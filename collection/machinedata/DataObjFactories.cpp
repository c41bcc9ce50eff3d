/*
 * Registers the factory of each data object kind below by calling one install function per kind,
 * and creates no data object itself. The calls run one after another, without a condition or a
 * check of a result, so an exception from one would skip those after it. A further kind needs its
 * header and its call here.
 */
#include "collection/machinedata/DataObjFactories.h"

#include "collection/machinedata/CopyDcsDataObj.h"
#include "collection/machinedata/CopyXlsToPlc.h"
#include "collection/machinedata/CounterObj.h"
#include "collection/machinedata/PresetDataObj.h"
#include "collection/machinedata/ProdDataObj.h"
#include "collection/machinedata/RejectDataObj.h"
#include "collection/machinedata/ServiceCounterObj.h"
#include "collection/machinedata/SpeedDataObj.h"
#include "collection/machinedata/StatusDataObj.h"
#include "collection/machinedata/TrendDataObj.h"
#include "collection/machinedata/WarningDataObj.h"

// Every kind a machine can make; the creation table decides which a machine makes and in which
// order.
void InstallDataObjFactories()
{
    InstallStatusDataObjFactory();
    InstallWarningDataObjFactory();
    InstallSpeedDataObjFactory();
    InstallCopyDcsDataObjFactory();
    InstallCounterObjFactory();
    InstallRejectDataObjFactory();
    InstallProdDataObjFactory();
    InstallTrendDataObjFactory();
    InstallCopyXlsToPlcFactory();
    InstallPresetDataObjFactory();
    InstallServiceCounterObjFactory();
}
