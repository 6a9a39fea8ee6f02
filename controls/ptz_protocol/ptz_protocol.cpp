// Stand-in for the PTZ protocol library: a module loaded by name at run
// time. Its export writes the command text the devices take for the call
// (the panel's own text of the same action, ptztext::ProtocolLibraryText),
// and an empty text, answering -1, for the library's own functions that no
// device command carries. Built a second time without the export, as a
// library that lacks it.
#include "ptz/ptz_texts.h"

#include <cstdio>

#ifndef QELM2_PTZ_NO_EXPORT
extern "C" __attribute__((visibility("default"))) int GetPtzProtocolData(int address, const char* name, int v1,
                                                                          int v2, char* out)
{
    (void)address; // the devices' texts carry no PTZ address
    if (!out)
        return -1;
    const std::string text = ptztext::ProtocolLibraryText(name ? name : "", v1, v2);
    std::snprintf(out, 256, "%s", text.c_str());
    return text.empty() ? -1 : 0;
}
#else
extern "C" __attribute__((visibility("default"))) int PtzProtocolVersion()
{
    return 1;
}
#endif
