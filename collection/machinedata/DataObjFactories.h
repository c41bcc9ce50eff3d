// The factories of every kind of data object a machine makes, installed at once by the programs
// that run the machine data (the service program and the in-process service).
#pragma once

// Sets the factory of each data-object kind that is built (SetDataObjFactory).
void InstallDataObjFactories();
