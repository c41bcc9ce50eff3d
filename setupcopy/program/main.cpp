// setupcopy32: the console program that the collection service runs at every start.
#include "platform/win/VersionInfo.h"
#include "setupcopy/SetupCopy.h"

DCS_VERSION_INFO(.productName = "setupcopy32", .productVersion = "3.2.0", .fileVersion = {3, 2, 0, 0},
                 .companyName = "Zarvo & Co", .fileDescription = "Installation copy tool",
                 .internalName = "setupcopy32", .originalFilename = "setupcopy32.exe");

int main(int argc, char* argv[])
{
    return RunSetupCopy(argc, argv, __DATE__, __TIME__);
}
