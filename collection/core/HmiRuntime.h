// Reaching the HMI runtime's running objects (kernel, text server) through its controller.
#pragma once

#include "platform/hmi/VisiWin.h"

// The running object of a class from the runtime's controller ("VWEManager.Controller.1",
// created in any server context and run). When the controller cannot be created (other than
// E_NOINTERFACE), the running object table is asked for the class instead. *ppObject gets an
// owned reference; false when there is none.
bool GetActiveVWObject(REFCLSID clsid, IUnknown** ppObject);
