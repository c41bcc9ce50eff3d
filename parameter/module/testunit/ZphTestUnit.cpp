// zphtestunit: the unit program of the example line's EXE units (C:\Brandchange\Units). The
// parameter module starts it with one of -save, -load or -test and -com=<communication file>.
// For now it only checks its command line: 0 for a known command, 2 otherwise.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    bool bCommand = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-save") == 0 || std::strcmp(argv[i], "-load") == 0 ||
            std::strcmp(argv[i], "-test") == 0)
            bCommand = true;
    }
    if (!bCommand) {
        std::fprintf(stderr, "usage: zphtestunit -save|-load|-test -com=<communication file>\n");
        return 2;
    }
    return 0;
}
