// CRegistry on the platform's file-backed hive (see registry_key.h).
#include "core/registry_key.h"
#include "platform/byte_order.h"

#include <cstring>

namespace {

constexpr LONG kErrorInvalidData = 13;    // a stored object that does not load
constexpr DWORD kStringBuffer = 200;      // bytes, terminator included
constexpr DWORD kObjectBuffer = 4096;
// These two go only into m_dwType. The value itself is stored as REG_BINARY, so reading a
// rectangle back records REG_BINARY and not 1.
constexpr DWORD kTypeRect = 1;            // what the writers record for rectangles
constexpr DWORD kTypePoint = 2;           // ... and for points

// Root handles are fixed numbers and not keys that were opened, so Close does not pass them to
// RegCloseKey.
bool IsRoot(HKEY key)
{
    auto v = reinterpret_cast<std::uintptr_t>(key);
    return v >= 0x80000000u && v <= 0x80000003u;
}

// The archive: little-endian counts and elements, strings with a length prefix.
class ArchiveOut {
public:
    void Count(std::size_t n)
    {
        // 0xFFFF marks the long form and so cannot be a short count. Five elements start with 05
        // 00; 65535 elements start with FF FF, then FF FF 00 00.
        if (n < 0xFFFF) {
            Word(static_cast<WORD>(n));
        } else {
            Word(0xFFFF);
            Dword(static_cast<DWORD>(n));
        }
    }
    void Byte(BYTE b) { m_data.push_back(b); }
    void Word(WORD w) { qelm::AppendLE16(m_data, w); }
    void Dword(DWORD d) { qelm::AppendLE32(m_data, d); }
    void String(const std::string& s)
    {
        std::size_t n = s.size();
        // The length takes the shortest of three forms. 254 is the single byte FE, 255 becomes FF
        // FF 00, and 65534 already needs the longest form, FF FF FF FE FF 00 00.
        if (n < 0xFF) {
            Byte(static_cast<BYTE>(n));
        } else if (n < 0xFFFE) {
            Byte(0xFF);
            Word(static_cast<WORD>(n));
        } else {
            Byte(0xFF);
            Word(0xFFFF);
            Dword(static_cast<DWORD>(n));
        }
        m_data.insert(m_data.end(), s.begin(), s.end());
    }
    const std::vector<BYTE>& Data() const { return m_data; }

private:
    std::vector<BYTE> m_data;
};

// Reads the archive in the order ArchiveOut wrote it. It keeps a reference, so the vector must
// outlive it. Each read checks the bytes left before it moves m_pos, so m_pos never passes the end
// and Left() cannot wrap below zero.
class ArchiveIn {
public:
    explicit ArchiveIn(const std::vector<BYTE>& data) : m_data(data) {}
    bool Byte(BYTE& b)
    {
        if (m_pos >= m_data.size())
            return false;
        b = m_data[m_pos++];
        return true;
    }
    bool Word(WORD& w)
    {
        if (Left() < sizeof w)
            return false;
        w = qelm::LoadLE16(m_data.data() + m_pos);
        m_pos += sizeof w;
        return true;
    }
    bool Dword(DWORD& d)
    {
        if (Left() < sizeof d)
            return false;
        d = qelm::LoadLE32(m_data.data() + m_pos);
        m_pos += sizeof d;
        return true;
    }
    bool Count(std::size_t& n)
    {
        WORD w;
        if (!Word(w))
            return false;
        // Any word but the marker is the count itself; after the marker the real count follows in
        // four bytes.
        if (w != 0xFFFF) {
            n = w;
            return true;
        }
        DWORD d;
        if (!Dword(d))
            return false;
        n = d;
        return true;
    }
    bool String(std::string& s)
    {
        BYTE b;
        if (!Byte(b))
            return false;
        std::size_t n = b;
        if (b == 0xFF) {
            WORD w;
            if (!Word(w))
                return false;
            n = w;
            if (w == 0xFFFF) {
                DWORD d;
                if (!Dword(d))
                    return false;
                n = d;
            }
        }
        // Comparing with Left() avoids the sum m_pos + n, which could wrap for a large stored
        // length.
        if (n > Left())
            return false;
        s.assign(reinterpret_cast<const char*>(m_data.data() + m_pos), n);
        m_pos += n;
        return true;
    }
    std::size_t Left() const { return m_data.size() - m_pos; }

private:
    const std::vector<BYTE>& m_data;
    std::size_t m_pos = 0;
};

// put writes one element and must produce the same bytes that the matching get in LoadArray
// consumes.
template <class T, class Put>
std::vector<BYTE> SaveArray(const std::vector<T>& items, Put put)
{
    ArchiveOut ar;
    ar.Count(items.size());
    for (const T& item : items)
        put(ar, item);
    return ar.Data();
}

// Loads count-prefixed elements of at least minElemSize bytes each; a count
// larger than the data can hold is refused before anything is allocated.
template <class T, class Get>
bool LoadArray(const std::vector<BYTE>& data, std::size_t minElemSize, std::vector<T>& out, Get get)
{
    ArchiveIn ar(data);
    std::size_t n = 0;
    // Dividing instead of multiplying keeps a huge count from overflowing. With 10 bytes of data
    // and 4-byte elements, 8 bytes remain after the count, so at most 2 elements are accepted.
    if (!ar.Count(n) || n > ar.Left() / minElemSize)
        return false;
    // Elements gather in a local vector and are swapped in at the end, so a failure halfway leaves
    // out as it was. Bytes after the last element are ignored.
    std::vector<T> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        T item{};
        if (!get(ar, item))
            return false;
        items.push_back(std::move(item));
    }
    out.swap(items);
    return true;
}

std::vector<BYTE> SaveDwords(const std::vector<DWORD>& v)
{
    return SaveArray(v, [](ArchiveOut& ar, DWORD d) { ar.Dword(d); });
}

bool LoadDwords(const std::vector<BYTE>& data, std::vector<DWORD>& out)
{
    return LoadArray(data, 4, out, [](ArchiveIn& ar, DWORD& d) { return ar.Dword(d); });
}

} // namespace

// The root is held with m_bOpen false, so Close neither closes nor forgets it and Open(subKey) can
// work relative to it.
CRegistry::CRegistry(HKEY root) : m_hKey(root) {}

CRegistry::~CRegistry()
{
    Close();
}

// The three values always change together here; a reader that rejects the data afterwards replaces
// the error alone.
void CRegistry::Record(LONG error, DWORD type, DWORD size)
{
    m_nLastError = error;
    m_dwType = type;
    m_dwSize = size;
}

// Only a failure is recorded here. Success is left to the caller, since one of the Open overloads
// keeps the earlier outcome. The held key is not touched, so a failed open leaves the object on
// its old key.
bool CRegistry::OpenKey(HKEY root, const char* subKey, REGSAM sam, HKEY& out)
{
    out = nullptr;
    LONG r = RegOpenKeyExA(root, subKey ? subKey : "", 0, sam, &out);
    if (r != ERROR_SUCCESS) {
        Record(r, 0, 0);
        return false;
    }
    return true;
}

void CRegistry::Adopt(HKEY key)
{
    // Closing must come first, or the old handle would be overwritten and never released.
    Close();
    m_hKey = key;
    m_bOpen = true;
}

bool CRegistry::OpenReadOnly(HKEY root, const char* subKey)
{
    // The path is set before the attempt, so it changes even when the open fails. The other ways
    // of opening a key leave it alone.
    m_strPath = subKey ? subKey : "";
    HKEY key;
    if (!OpenKey(root, subKey, KEY_READ, key))
        return false;
    Adopt(key);
    Record(ERROR_SUCCESS, 0, 0);
    return true;
}

bool CRegistry::Open(HKEY root, const char* subKey)
{
    HKEY key;
    if (!OpenKey(root, subKey, KEY_ALL_ACCESS, key))
        return false;
    Adopt(key); // the outcome of an earlier call stays recorded
    return true;
}

bool CRegistry::Open(const char* subKey)
{
    HKEY key;
    if (!OpenKey(m_hKey, subKey, KEY_ALL_ACCESS, key))
        return false;
    // The old key is the parent of the new one, so it is closed only now, after the child has been
    // opened through it.
    Adopt(key);
    Record(ERROR_SUCCESS, 0, 0);
    return true;
}

bool CRegistry::CreateKey(HKEY root, const char* subKey)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    // This call opens the key when it already exists; disposition would tell the two cases apart,
    // but both count as success.
    LONG r = RegCreateKeyExA(root, subKey ? subKey : "", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                             nullptr, &key, &disposition);
    Record(r, 0, 0);
    if (r != ERROR_SUCCESS)
        return false;
    Adopt(key);
    return true;
}

// Works on root and subKey alone; the held key stays open and only the recorded outcome changes.
bool CRegistry::DeleteKey(HKEY root, const char* subKey)
{
    LONG r = RegDeleteKeyA(root, subKey ? subKey : "");
    Record(r, 0, 0);
    return r == ERROR_SUCCESS;
}

void CRegistry::Close()
{
    // An opened key can itself be a root handle, which is dropped without being closed. After an
    // opened key m_hKey is null, while a root given to the constructor stays in place. A second
    // call finds m_bOpen false and does nothing.
    if (m_bOpen && m_hKey && !IsRoot(m_hKey))
        RegCloseKey(m_hKey);
    if (m_bOpen)
        m_hKey = nullptr;
    m_bOpen = false;
}

bool CRegistry::VerifyValue(const char* name)
{
    DWORD type = 0, size = 0;
    // With a null data pointer the query returns just the type and size, so a value of any length
    // can be tested.
    LONG r = RegQueryValueExA(m_hKey, name, nullptr, &type, nullptr, &size);
    Record(r, r == ERROR_SUCCESS ? type : 0, r == ERROR_SUCCESS ? size : 0);
    return r == ERROR_SUCCESS;
}

bool CRegistry::DeleteValue(const char* name)
{
    LONG r = RegDeleteValueA(m_hKey, name);
    Record(r, 0, 0);
    return r == ERROR_SUCCESS;
}

bool CRegistry::ReadString(const char* name, std::string& text)
{
    // One byte of the buffer stays for a terminator the stored value may lack.
    BYTE buf[kStringBuffer] = {};
    DWORD type = 0;
    // Offering 199 of the 200 bytes is what limits a string to 198 bytes and its terminator.
    DWORD size = kStringBuffer - 1;
    LONG r = RegQueryValueExA(m_hKey, name, nullptr, &type, buf, &size);
    Record(r, type, size);
    if (r != ERROR_SUCCESS)
        return false;
    // Puts a zero right after the data. The text "abc" stored with its terminator has size 4 and
    // without it size 3; strnlen below gives 3 both times. Text after an embedded zero is dropped.
    buf[size < kStringBuffer ? size : kStringBuffer - 1] = 0;
    text.assign(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), size));
    return true;
}

bool CRegistry::WriteString(const char* name, const char* text)
{
    const char* s = text ? text : "";
    // The stored size includes the terminator, so "abc" takes 4 bytes and a null text is stored as
    // one zero byte.
    DWORD size = static_cast<DWORD>(std::strlen(s) + 1);
    LONG r = RegSetValueExA(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s), size);
    Record(r, REG_SZ, size);
    return r == ERROR_SUCCESS;
}

bool CRegistry::ReadDword(const char* name, DWORD& value)
{
    BYTE buf[4] = {};
    DWORD type = 0;
    DWORD size = sizeof buf;
    LONG r = RegQueryValueExA(m_hKey, name, nullptr, &type, buf, &size);
    // The type is recorded but not tested: a value of exactly four bytes is read as a number
    // whatever its type. value changes only on success.
    Record(r, type, size);
    if (r != ERROR_SUCCESS)
        return false;
    if (size != 4) { // shorter data is not a number
        m_nLastError = kErrorInvalidData;
        return false;
    }
    value = qelm::LoadLE32(buf);
    return true;
}

bool CRegistry::WriteDword(const char* name, DWORD value)
{
    BYTE buf[4];
    // The bytes are laid down in a fixed order, independent of the machine: 1 is stored as 01 00
    // 00 00.
    qelm::StoreLE32(buf, value);
    LONG r = RegSetValueExA(m_hKey, name, 0, REG_DWORD, buf, sizeof buf);
    Record(r, REG_DWORD, sizeof buf);
    return r == ERROR_SUCCESS;
}

// recordedType goes only to GetValueType; what reaches the registry is REG_BINARY, the one type
// ReadBinary accepts.
bool CRegistry::WriteBinary(const char* name, const std::vector<BYTE>& data, DWORD recordedType)
{
    DWORD size = static_cast<DWORD>(data.size());
    LONG r = RegSetValueExA(m_hKey, name, 0, REG_BINARY, data.data(), size);
    Record(r, recordedType, size);
    return r == ERROR_SUCCESS;
}

bool CRegistry::ReadBinary(const char* name, std::vector<BYTE>& data)
{
    std::vector<BYTE> buf(kObjectBuffer);
    DWORD type = 0;
    DWORD size = kObjectBuffer;
    LONG r = RegQueryValueExA(m_hKey, name, nullptr, &type, buf.data(), &size);
    Record(r, type, size);
    if (r != ERROR_SUCCESS)
        return false;
    // Record has already run, so the type and size found stay available and just the error becomes
    // 13.
    if (type != REG_BINARY) {
        m_nLastError = kErrorInvalidData;
        return false;
    }
    // Cuts the 4096-byte buffer to what was read; otherwise the loaders would count the unused
    // zeros as data.
    buf.resize(size);
    data.swap(buf);
    return true;
}

bool CRegistry::WriteObject(const char* name, const std::vector<std::string>& strings)
{
    return WriteBinary(name, SaveArray(strings, [](ArchiveOut& ar, const std::string& s) { ar.String(s); }),
                       REG_BINARY);
}

bool CRegistry::WriteObject(const char* name, const std::vector<BYTE>& bytes)
{
    return WriteBinary(name, SaveArray(bytes, [](ArchiveOut& ar, BYTE b) { ar.Byte(b); }), REG_BINARY);
}

bool CRegistry::WriteObject(const char* name, const std::vector<WORD>& words)
{
    return WriteBinary(name, SaveArray(words, [](ArchiveOut& ar, WORD w) { ar.Word(w); }), REG_BINARY);
}

bool CRegistry::WriteObject(const char* name, const std::vector<DWORD>& dwords)
{
    return WriteBinary(name, SaveDwords(dwords), REG_BINARY);
}

// There are two ways to fail: the query's own error stays as recorded, while data that load
// refuses gives 13 with the type and size of the value read.
bool CRegistry::ReadLoaded(const char* name, const std::function<bool(const std::vector<BYTE>&)>& load)
{
    std::vector<BYTE> data;
    if (!ReadBinary(name, data))
        return false;
    if (load(data))
        return true;
    m_nLastError = kErrorInvalidData;
    return false;
}

bool CRegistry::ReadObject(const char* name, std::vector<std::string>& strings)
{
    return ReadLoaded(name, [&](const std::vector<BYTE>& data) {
        // The smallest element is one byte, the zero length of an empty string.
        return LoadArray(data, 1, strings, [](ArchiveIn& ar, std::string& s) { return ar.String(s); });
    });
}

bool CRegistry::ReadObject(const char* name, std::vector<BYTE>& bytes)
{
    return ReadLoaded(name, [&](const std::vector<BYTE>& data) {
        return LoadArray(data, 1, bytes, [](ArchiveIn& ar, BYTE& b) { return ar.Byte(b); });
    });
}

bool CRegistry::ReadObject(const char* name, std::vector<WORD>& words)
{
    return ReadLoaded(name, [&](const std::vector<BYTE>& data) {
        return LoadArray(data, 2, words, [](ArchiveIn& ar, WORD& w) { return ar.Word(w); });
    });
}

bool CRegistry::ReadObject(const char* name, std::vector<DWORD>& dwords)
{
    return ReadLoaded(name, [&](const std::vector<BYTE>& data) { return LoadDwords(data, dwords); });
}

bool CRegistry::WriteRect(const char* name, const CRect& rect)
{
    // ReadRect relies on this order: top, bottom, left, right, then a zero. With the two-byte
    // count the value takes 2 + 5 * 4 = 22 bytes.
    std::vector<DWORD> v = {static_cast<DWORD>(rect.top), static_cast<DWORD>(rect.bottom),
                            static_cast<DWORD>(rect.left), static_cast<DWORD>(rect.right), 0};
    return WriteBinary(name, SaveDwords(v), kTypeRect);
}

bool CRegistry::ReadRect(const char* name, CRect& rect)
{
    std::vector<DWORD> v;
    // The size test sits inside the load function so that too short an array is reported as
    // invalid data. Four numbers are enough; the trailing zero is not required.
    if (!ReadLoaded(name, [&](const std::vector<BYTE>& data) { return LoadDwords(data, v) && v.size() >= 4; }))
        return false;
    // The casts undo those of WriteRect, so a coordinate of -1, stored as FFFFFFFF, comes back as
    // -1.
    rect.top = static_cast<LONG>(v[0]);
    rect.bottom = static_cast<LONG>(v[1]);
    rect.left = static_cast<LONG>(v[2]);
    rect.right = static_cast<LONG>(v[3]);
    return true;
}

bool CRegistry::WritePoint(const char* name, const CPoint& point)
{
    // Three zeros pad the point to five numbers, the same length as a rectangle.
    std::vector<DWORD> v = {static_cast<DWORD>(point.x), static_cast<DWORD>(point.y), 0, 0, 0};
    return WriteBinary(name, SaveDwords(v), kTypePoint);
}

bool CRegistry::ReadPoint(const char* name, CPoint& point)
{
    std::vector<DWORD> v;
    // Only x and y must be there; further numbers are ignored. point is written after the load has
    // succeeded, so a failure leaves it unchanged.
    if (!ReadLoaded(name, [&](const std::vector<BYTE>& data) { return LoadDwords(data, v) && v.size() >= 2; }))
        return false;
    point.x = static_cast<LONG>(v[0]);
    point.y = static_cast<LONG>(v[1]);
    return true;
}
