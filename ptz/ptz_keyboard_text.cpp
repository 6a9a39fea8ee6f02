// Parameter line, port path and piece cutting of the serial PTZ keyboard.
#include "ptz/ptz_keyboard_text.h"

#include "ptz/ptz_texts.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

// Turns the keyboard's settings line into numbers and back, maps a port number to a device path,
// and cuts received bytes into pieces with their command text. Two readers exist for the line:
// ParseKeyboardParams takes seven fields by position and accepts all or nothing, while
// ReadKbPageText checks the key names and keeps what it matched before the first mismatch. Both
// convert numbers through KbDecimal, which clamps to the int range instead of overflowing.
// BuildKbLine writes the field order that both expect.
int KbDecimal(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Holding v at INT_MAX + 1 keeps the next multiplication by ten within long long, however
        // many digits follow. It also marks overflow for both signs: the result becomes INT_MIN or
        // INT_MAX.
        if (v > INT_MAX)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return v > INT_MAX ? INT_MIN : -static_cast<int>(v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int ParseKeyboardParams(const std::string& text, KbParams& out, int* count)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // Empty parts count too: an empty text gives one part, and a trailing comma adds one.
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (count)
        *count = int(parts.size());
    if (parts.size() != 7)
        return -1;
    std::string values[7];
    for (int i = 0; i < 7; ++i) {
        const std::size_t eq = parts[i].find('=');
        if (eq == std::string::npos) {
            // A count of -1 tells the caller that a field lacks its '=', as opposed to a wrong
            // number of fields; SetKeyboardParams picks its log text by that sign.
            if (count)
                *count = -1;
            return -1;
        }
        // The key before '=' is not compared, so only the position decides which setting a value
        // belongs to.
        values[i] = parts[i].substr(eq + 1);
    }
    KbParams p;
    p.Switch = KbDecimal(values[0].c_str());
    p.COMPort = KbDecimal(values[1].c_str());
    p.BandRate = KbDecimal(values[2].c_str());
    p.DataBits = KbDecimal(values[3].c_str());
    // These are codes, not amounts: "15" becomes 1, "20" becomes 2 and other text 0. OpenCom reads
    // them in that sense.
    p.StopBits = values[4] == "15" ? 1 : values[4] == "20" ? 2 : 0;
    const std::string& v = values[5];
    p.Parity = v == "ODD" ? 1 : v == "EVEN" ? 2 : v == "MARK" ? 3 : v == "SPACE" ? 4 : 0;
    const std::string& f = values[6];
    p.FlowControl = f == "HARDWARE" ? 1 : f == "SOFTWARE" ? 2 : 0;
    // Assigned last, so a rejected line leaves the caller's settings untouched.
    out = p;
    return 0;
}

_KB_DATA MakeKbData(const std::uint8_t* bytes, int n)
{
    _KB_DATA d;
    if (!bytes || n < 1)
        return d;
    if (n > kKbPieceMax)
        n = kKbPieceMax;
    d.length = n;
    std::memcpy(d.raw, bytes, std::size_t(n));
    const std::string text = ptztext::KeyboardText(d.raw, std::size_t(n));
    // Cuts the text if needed so that the closing NUL still fits into d.text.
    const std::size_t len = text.size() < sizeof d.text ? text.size() : sizeof d.text - 1;
    std::memcpy(d.text, text.data(), len);
    d.text[len] = '\0';
    return d;
}

std::vector<_KB_DATA> CutKeyboardBlock(const std::uint8_t* bytes, int n)
{
    std::vector<_KB_DATA> pieces;
    if (!bytes || n < 1)
        return pieces;
    // The short piece goes first and full ones follow: with a maximum of 16, 40 bytes give 8, 16
    // and 16. The lengths add up to n, which KCHandleProc needs to count its pending bytes down to
    // zero.
    int first = n % kKbPieceMax;
    // For 32 bytes the remainder is 0; without this line the first piece would be empty.
    if (first == 0)
        first = kKbPieceMax;
    pieces.push_back(MakeKbData(bytes, first));
    for (int at = first; at < n; at += kKbPieceMax)
        pieces.push_back(MakeKbData(bytes + at, n - at < kKbPieceMax ? n - at : kKbPieceMax));
    return pieces;
}

std::string KbPortPath(int port)
{
    if (port < 1 || port > 255)
        return {};
    // Read on each call, so a changed variable takes effect at the next opening. If it does not
    // name an existing directory, the system's serial ports are used.
    const char* dir = std::getenv(kComDirVariable);
    struct stat st {};
    if (dir && *dir && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string path = dir;
        if (path.back() != '/')
            path += '/';
        return path + "COM" + std::to_string(port);
    }
    // Port numbers start at 1 and ttyS at 0: port 1 is /dev/ttyS0.
    return "/dev/ttyS" + std::to_string(port - 1);
}

namespace {

// "%d": optional white space and sign, then at least one digit.
bool ScanInt(const char*& p, int& out)
{
    // Works on a copy, so p stays where it was when no number follows.
    const char* q = p;
    while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r' || *q == '\v' || *q == '\f')
        ++q;
    const char* sign = q;
    if (*q == '+' || *q == '-')
        ++q;
    if (*q < '0' || *q > '9')
        return false;
    out = KbDecimal(sign);
    // KbDecimal returns no end position, so the digits are skipped here, including those beyond
    // the clamped range.
    while (*q >= '0' && *q <= '9')
        ++q;
    p = q;
    return true;
}

// "%9[^,]": one to nine characters other than a comma.
bool ScanText(const char*& p, char (&out)[10])
{
    std::size_t n = 0;
    // A tenth character stays unread, so the next key fails to match: a ten-character Verify ends
    // the scan with matched at 6.
    while (p[n] && p[n] != ',' && n < sizeof out - 1)
        ++n;
    if (n == 0)
        return false;
    std::memcpy(out, p, n);
    out[n] = '\0';
    p += n;
    return true;
}

bool ScanLiteral(const char*& p, const char* lit)
{
    const std::size_t n = std::strlen(lit);
    if (std::strncmp(p, lit, n) != 0)
        return false;
    p += n;
    return true;
}

} // namespace

KbPageFields ReadKbPageText(const std::string& text)
{
    KbPageFields f;
    const std::string z = text.substr(0, text.find('\0'));
    const char* p = z.c_str();
    int* ints[] = {&f.Switch, &f.COMPort, &f.BandRate, &f.DataBits, &f.StopBits};
    static const char* const keys[] = {"Switch=", ",COMPort=", ",BandRate=", ",DataBits=", ",StopBits=",
                                       ",Verify=", ",FlowControl="};
    for (int i = 0; i < 7; ++i) {
        if (!ScanLiteral(p, keys[i]))
            break;
        int value = 0;
        if (i < 5 ? !ScanInt(p, value) : !ScanText(p, i == 5 ? f.Verify : f.FlowControl))
            break;
        if (i < 5)
            *ints[i] = value;
        // Counts the fields read in unbroken order; those after a failure keep their defaults.
        // "Switch=1,COMPort=x" gives Switch 1 and matched 1.
        f.matched = i + 1;
    }
    return f;
}

std::string BuildKbLine(int switchOn, const std::string& portText, int bandRate, int dataBits, int stopBits,
                        const std::string& verify, const std::string& flowControl)
{
    auto field = [](const std::string& s, std::size_t max) {
        // Cuts at the first NUL, then to the limit; the 9 used for verify and flowControl is the
        // most ScanText takes back.
        std::string t = s.substr(0, s.find('\0')).substr(0, max);
        return t;
    };
    return "Switch=" + std::to_string(switchOn) + ",COMPort=" + field(portText, kKbPortTextMax) +
           ",BandRate=" + std::to_string(bandRate) + ",DataBits=" + std::to_string(dataBits) +
           ",StopBits=" + std::to_string(stopBits) + ",Verify=" + field(verify, 9) +
           ",FlowControl=" + field(flowControl, 9);
}
