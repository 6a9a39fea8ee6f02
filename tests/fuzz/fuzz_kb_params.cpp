// Fuzzes the serial keyboard's parameter texts: the reader's parse and the
// settings page's field-by-field read of any text, and the line the page
// builds from what it read. No crash; a parse takes exactly seven fields;
// the page never keeps more than 9 characters of a text field; a line built
// from a full read parses with the reader and reads back the same.
#include "ptz/ptz_keyboard_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    KbParams p;
    int count = 0;
    if (ParseKeyboardParams(text, p, &count) == 0) {
        if (count != 7 || p.StopBits < 0 || p.StopBits > 2 || p.Parity < 0 || p.Parity > 4)
            std::abort();
    } else if (count == 7) {
        // Seven parts are refused only for a part without "=".
        std::abort();
    }

    const KbPageFields f = ReadKbPageText(text);
    if (f.matched < 0 || f.matched > 7 || std::strlen(f.Verify) > 9 || std::strlen(f.FlowControl) > 9)
        std::abort();
    if (f.matched == 7) {
        const std::string line = BuildKbLine(f.Switch, std::to_string(f.COMPort), f.BandRate, f.DataBits, f.StopBits,
                                             f.Verify, f.FlowControl);
        if (line.size() >= 512)
            std::abort();
        KbParams back;
        if (ParseKeyboardParams(line, back) != 0 || back.COMPort != f.COMPort || back.BandRate != f.BandRate)
            std::abort();
        const KbPageFields again = ReadKbPageText(line);
        if (again.matched != 7 || again.Switch != f.Switch || std::strcmp(again.Verify, f.Verify) != 0 ||
            std::strcmp(again.FlowControl, f.FlowControl) != 0)
            std::abort();
    }
    // Any port text: the line stays bounded.
    if (BuildKbLine(1, text, 9600, 8, 20, text, text).size() >= 512)
        std::abort();
    return 0;
}
