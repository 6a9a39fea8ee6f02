// The text side of the serial PTZ keyboard: the parameter line of
// KeyboardParams.txt as the reader takes it and as the settings page reads and
// builds it, the device path behind a "COMn" name, and the cutting of a block
// of serial bytes into command pieces. Pure functions, no port and no window,
// so the reader, the page, the tests and the fuzz targets share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One queued piece of keyboard input.
struct _KB_DATA {
    std::int32_t length = 0;  // raw bytes, 1 to 16
    std::uint8_t raw[16] = {};
    char text[128] = {};      // the command text, zero-terminated
};

constexpr int kKbPieceMax = 16;
constexpr int kKbReadSize = 48;
constexpr const char* kKeyboardParamsFile = "KeyboardParams.txt";
// Folder of "COMn" links (tests put a pseudo-terminal behind one).
constexpr const char* kComDirVariable = "QELM2_COM_DIR";

// The seven fields as the reader uses them.
struct KbParams {
    int Switch = 0;
    int COMPort = 0;
    int BandRate = 0;
    int DataBits = 0;
    int StopBits = 0;    // 0 one, 1 one and a half, 2 two
    int Parity = 0;      // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int FlowControl = 0; // 0 none, 1 hardware (RTS/CTS), 2 software (XON/XOFF)
};

// Leading decimal digits after an optional sign; none gives 0; saturates.
int KbDecimal(const char* text);

// Splits at every comma; exactly seven "key=value" parts are taken by
// position. 0 and out filled, else -1 (out untouched); *count gets the
// number of parts, or -1 when a part has no "=".
int ParseKeyboardParams(const std::string& text, KbParams& out, int* count = nullptr);

// The command piece of n raw bytes (1..16): raw copy and trans text.
_KB_DATA MakeKbData(const std::uint8_t* bytes, int n);
// A block read from the port as pieces: first (n mod 16) bytes, or 16 when
// that is 0, then 16 at a time, in the order received.
std::vector<_KB_DATA> CutKeyboardBlock(const std::uint8_t* bytes, int n);

// The device behind "COMn": <$QELM2_COM_DIR>/COMn when the variable names a
// folder, else /dev/ttyS(n-1). Empty for a port outside 1..255.
std::string KbPortPath(int port);

// The settings page's view of the file: read field by field, stopping at the
// first mismatch; fields not reached keep their unset values.
struct KbPageFields {
    int matched = 0; // fields read, 0..7
    int Switch = 0;
    int COMPort = 0;
    int BandRate = 0;
    int DataBits = 0;
    int StopBits = 0;
    char Verify[10] = {};      // at most 9 characters kept
    char FlowControl[10] = {};
};
KbPageFields ReadKbPageText(const std::string& text);

// The port edit's bound: longer texts are cut.
constexpr int kKbPortTextMax = 16;
// The line the page writes, from its controls' values (texts bounded).
std::string BuildKbLine(int switchOn, const std::string& portText, int bandRate, int dataBits, int stopBits,
                        const std::string& verify, const std::string& flowControl);
