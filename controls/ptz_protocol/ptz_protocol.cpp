// Stand-in for the PTZ protocol library: a module loaded by name at run
// time. Its export writes a deterministic command text that names what it
// was called with, "LIB|address|name|v1|v2", so callers can be checked.
// Built a second time without the export, as a library that lacks it.
#include <cstdio>

#ifndef QELM2_PTZ_NO_EXPORT
extern "C" __attribute__((visibility("default"))) int GetPtzProtocolData(int address, const char* name, int v1,
                                                                          int v2, char* out)
{
    if (!out)
        return -1;
    std::snprintf(out, 256, "LIB|%d|%s|%d|%d", address, name ? name : "", v1, v2);
    return 0;
}
#else
extern "C" __attribute__((visibility("default"))) int PtzProtocolVersion()
{
    return 1;
}
#endif
