// The registry store: an in-memory tree of keys behind Win32-style handles,
// saved whole and atomically to an XML file after every change.
#include "platform/registry.h"
#include "platform/byte_order.h"
#include "platform/xml_guard.h"

#include "platform/logsink.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/text.h"

#include <tinyxml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace qelm {

namespace {

// Win32 allows 512 levels below a root; the file's XML nesting stays below
// kMaxXmlNesting with that, and anything deeper is not a hive of ours.
constexpr std::size_t kMaxKeyDepth = 512;
// The deepest element is a value in a key at the limit: the Registry element, the root key, 512
// keys below it and the value make 515 levels, hence the 3.
static_assert(kMaxKeyDepth + 3 < kMaxXmlNesting);

// Index i belongs to the handle value kRootBase + i, so the order must match the HKEY_ macros:
// 0x80000002 gives index 2, HKEY_LOCAL_MACHINE.
const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};
constexpr std::size_t kRootCount = sizeof kRootNames / sizeof kRootNames[0];
constexpr std::uintptr_t kRootBase = 0x80000000u;

// Folds only A to Z, whatever the locale; the bytes of other letters must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// The pointer goes into the vector, so adding to or erasing from items ends its use. index is
// written only on a match.
template <class T>
T* FindByName(std::vector<T>& items, std::string_view name, std::size_t* index = nullptr)
{
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (EqualNoCase(items[i].name, name)) {
            if (index)
                *index = i;
            return &items[i];
        }
    }
    return nullptr;
}

// ---- file format -----------------------------------------------------------

// TinyXML writes "&#x" through unescaped and the parser drops control
// characters' meaning, so such text goes hex-encoded instead.
bool SafeAsText(std::string_view s)
{
    if (!IsValidUtf8(s) || s.find("&#x") != std::string_view::npos)
        return false;
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return true;
}

std::string ToHex(const BYTE* p, std::size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 0xF]);
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two digits make a byte: "4f" gives 4 << 4 | 15, 0x4f. An odd length or a stray character fails,
// and out may then hold the bytes read before it.
bool FromHex(const std::string& hex, std::vector<BYTE>& out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<BYTE>((hi << 4) | lo));
    }
    return true;
}

// Decimal digits only. At most ten of them keep v from overflowing its 64 bits, so the range check
// after the loop holds: 4294967295 passes, 4294967296 does not.
bool ParseDword(const std::string& s, DWORD& out)
{
    if (s.empty() || s.size() > 10)
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu)
        return false;
    out = static_cast<DWORD>(v);
    return true;
}

// Writes exactly one of the two attributes. The bytes a, line break, b go out as namehex 610a62,
// which GetName turns back.
void SetName(TiXmlElement* e, const std::string& name)
{
    if (SafeAsText(name))
        e->SetAttribute("name", name);
    else
        e->SetAttribute("namehex", ToHex(reinterpret_cast<const BYTE*>(name.data()), name.size()));
}

// A namehex that is there but malformed fails the entry instead of falling back to name. The
// callers then drop it, a key with everything below it.
bool GetName(const TiXmlElement* e, std::string& name)
{
    if (const std::string* hex = e->Attribute(std::string("namehex"))) {
        std::vector<BYTE> bytes;
        if (!FromHex(*hex, bytes))
            return false;
        name.assign(bytes.begin(), bytes.end());
        return true;
    }
    if (const std::string* text = e->Attribute(std::string("name"))) {
        name = *text;
        return true;
    }
    return false;
}

// A volatile key ends the walk, so the keys below it are left out even when their own flag is
// clear; FindKey's persisted follows the same rule.
void FormatKey(const RegistryKey& key, TiXmlElement* parent)
{
    if (key.isVolatile)
        return;
    auto* e = new TiXmlElement("Key");
    SetName(e, key.name);
    for (const RegistryValue& v : key.values) {
        auto* ve = new TiXmlElement("Value");
        SetName(ve, v.name);
        ve->SetAttribute("type", std::to_string(v.type));
        const std::size_t n = v.data.size();
        const bool isString = v.type == REG_SZ || v.type == REG_EXPAND_SZ;
        // The text form needs exactly one zero, at the end, because ParseValue puts one back: the
        // bytes a, b, 0 are written as ab. A string without its zero, or with another inside, goes
        // to hex so that the same bytes return. n > 0 is tested first, as n - 1 would wrap.
        if (isString && n > 0 && v.data[n - 1] == 0 &&
            std::memchr(v.data.data(), 0, n - 1) == nullptr &&
            SafeAsText(std::string_view(reinterpret_cast<const char*>(v.data.data()), n - 1))) {
            ve->SetAttribute("text", std::string(reinterpret_cast<const char*>(v.data.data()), n - 1));
        } else if (v.type == REG_DWORD && n == 4) {
            const DWORD d = qelm::LoadLE32(v.data.data());
            ve->SetAttribute("dword", std::to_string(d));
        } else {
            ve->SetAttribute("hex", ToHex(v.data.data(), n));
        }
        e->LinkEndChild(ve);
    }
    for (const RegistryKey& sub : key.subkeys)
        FormatKey(sub, e);
    parent->LinkEndChild(e);
}

// The attribute present decides how the data is read, not the type: hex before text before dword.
// With none of them the value is kept with empty data.
bool ParseValue(const TiXmlElement* e, RegistryValue& v)
{
    const std::string* type = e->Attribute(std::string("type"));
    if (!GetName(e, v.name) || !type || !ParseDword(*type, v.type))
        return false;
    if (const std::string* hex = e->Attribute(std::string("hex")))
        return FromHex(*hex, v.data);
    if (const std::string* text = e->Attribute(std::string("text"))) {
        v.data.assign(text->begin(), text->end());
        v.data.push_back(0);
        return true;
    }
    if (const std::string* dword = e->Attribute(std::string("dword"))) {
        DWORD d;
        if (!ParseDword(*dword, d))
            return false;
        v.data.resize(sizeof d);
        qelm::StoreLE32(v.data.data(), d);
        return true;
    }
    v.data.clear();
    return true;
}

// depth is 0 for a root, so keys down to level 512 are read and deeper ones skipped. Only a bad
// name fails the key itself; a bad child is left out alone. A repeated subkey is dropped with its
// subtree, not merged into the first.
bool ParseKey(const TiXmlElement* e, RegistryKey& key, std::size_t depth)
{
    if (!GetName(e, key.name))
        return false;
    for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const std::string& tag = c->ValueStr();
        if (tag == "Value") {
            RegistryValue v;
            if (ParseValue(c, v) && !FindByName(key.values, v.name))
                key.values.push_back(std::move(v));
        } else if (tag == "Key" && depth < kMaxKeyDepth) {
            RegistryKey sub;
            if (ParseKey(c, sub, depth + 1) && !FindByName(key.subkeys, sub.name))
                key.subkeys.push_back(std::move(sub));
        }
    }
    return true;
}

// ---- the store -------------------------------------------------------------

struct Handle {
    std::size_t root = 0;
    // Names, not pointers: the vectors move their keys as they change, and a reload replaces them
    // all. FindKey walks the names afresh at each use, so a handle works again once its deleted
    // key is made anew.
    std::vector<std::string> path; // names as stored, below the root
    REGSAM sam = KEY_ALL_ACCESS;
};

// mutex guards all the other members, and a RegistryKey pointer into roots is good only while it
// is held.
struct Store {
    std::mutex mutex;
    bool loaded = false;
    std::string pathOverride;
    std::string path; // the file the hive in memory was read from and saves to
    std::vector<RegistryKey> roots;
    std::map<std::uintptr_t, Handle> handles;
    std::uintptr_t nextHandle = 0x1000;
};

// Never destroyed: handles may be closed from other static destructors.
Store& TheStore()
{
    static Store* store = new Store;
    return *store;
}

std::string HivePath(const Store& s)
{
    return s.pathOverride.empty() ? DataDir() + "Registry.xml" : s.pathOverride;
}

std::vector<RegistryKey> EmptyRoots()
{
    std::vector<RegistryKey> roots(kRootCount);
    for (std::size_t i = 0; i < kRootCount; ++i)
        roots[i].name = kRootNames[i];
    return roots;
}

// Runs under the mutex. The roots are rebuilt from nothing, so volatile keys are lost too, while
// open handles stay and find their names in the new tree.
void Load(Store& s)
{
    s.roots = EmptyRoots();
    // Set before reading, so that a missing file gives empty roots once, not a new attempt at
    // every call.
    s.loaded = true;
    s.path = HivePath(s);
    const std::string& path = s.path;
    std::string text, why;
    if (!ReadRegularFile(path, text, &why)) {
        if (errno != ENOENT)
            PLATFORM_LOG(kLogError, "cannot read %s: %s", path.c_str(), why.c_str());
        return;
    }
    std::optional<std::vector<RegistryKey>> parsed = ParseRegistryHive(text);
    if (!parsed) {
        // Kept aside, so that the next save does not destroy what is left of it.
        std::string aside = path + ".bad";
        PLATFORM_LOG(kLogError, "%s is not a hive; moved to %s", path.c_str(), aside.c_str());
        std::rename(path.c_str(), aside.c_str());
        return;
    }
    // Only the known roots are taken over; another top-level key is dropped, and the next save
    // leaves it out.
    for (RegistryKey& key : *parsed) {
        if (RegistryKey* root = FindByName(s.roots, key.name)) {
            root->values = std::move(key.values);
            root->subkeys = std::move(key.subkeys);
        }
    }
}

// False means that memory is ahead of the file: the caller must undo its change before it lets go
// of the mutex.
bool Save(Store& s)
{
    const std::string& path = s.path;
    // A crash leaves the old or the new hive, never half of one; its
    // folder is made when missing, and a new hive is the user's alone.
    const std::size_t slash = path.rfind('/');
    // Makes one level only. The result is ignored, since the folder may be there already and a
    // real failure shows in the write.
    if (slash != std::string::npos && slash > 0)
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    if (WriteFileAtomic(path, FormatRegistryHive(s.roots), 0600))
        return true;
    PLATFORM_LOG(kLogError, "cannot write %s: %s", path.c_str(), std::strerror(errno));
    return false;
}

// The lock goes back through the argument and lives as long as the caller's variable; the store
// may be used only until then. The first call, and the first after SetRegistryHivePath, reads the
// file here.
Store& LockedStore(std::unique_lock<std::mutex>& lock)
{
    Store& s = TheStore();
    lock = std::unique_lock<std::mutex>(s.mutex);
    if (!s.loaded)
        Load(s);
    return s;
}

// out is a copy, so callers can lengthen or shorten its path without touching the open handle.
// Root handles are not in the map: their index comes from their value.
LONG Resolve(Store& s, HKEY key, Handle& out)
{
    auto v = reinterpret_cast<std::uintptr_t>(key);
    if (v >= kRootBase && v < kRootBase + kRootCount) {
        out = Handle{v - kRootBase, {}, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    auto it = s.handles.find(v);
    if (it == s.handles.end())
        return ERROR_INVALID_HANDLE;
    out = it->second;
    return ERROR_SUCCESS;
}

// The key a handle names, or nullptr when it was deleted. *persisted tells
// whether it is saved (no volatile key on the way).
RegistryKey* FindKey(Store& s, const Handle& h, bool* persisted = nullptr)
{
    RegistryKey* k = &s.roots[h.root];
    bool saved = true;
    for (const std::string& name : h.path) {
        k = FindByName(k->subkeys, name);
        if (!k)
            return nullptr;
        saved = saved && !k->isVolatile;
    }
    if (persisted)
        *persisted = saved;
    return k;
}

std::vector<std::string> SplitKeyPath(const char* subKey)
{
    std::vector<std::string> parts;
    if (!subKey)
        return parts;
    std::string part;
    for (const char* p = subKey;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!part.empty())
                parts.push_back(std::move(part));
            part.clear();
            if (*p == '\0')
                break;
        } else {
            part.push_back(*p);
        }
    }
    return parts;
}

HKEY NewHandle(Store& s, Handle h)
{
    std::uintptr_t id = s.nextHandle;
    s.nextHandle += 4;
    s.handles.emplace(id, std::move(h));
    return reinterpret_cast<HKEY>(id);
}

// A handle's key, checked for existence and, when want is set, for access.
LONG OpenForUse(Store& s, HKEY key, REGSAM want, Handle& h, RegistryKey*& k, bool* persisted = nullptr)
{
    LONG r = Resolve(s, key, h);
    if (r != ERROR_SUCCESS)
        return r;
    // Every bit of want must be there: KEY_READ, 0x20019, lacks KEY_SET_VALUE, 0x0002, while
    // KEY_WRITE, 0x20006, has it.
    if (want && (h.sam & want) != want)
        return ERROR_ACCESS_DENIED;
    k = FindKey(s, h, persisted);
    return k ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// The existing key subKey names below root; h gets its path.
LONG OpenSubKey(Store& s, HKEY root, const char* subKey, Handle& h, RegistryKey*& k)
{
    LONG r = OpenForUse(s, root, 0, h, k);
    if (r != ERROR_SUCCESS)
        return r;
    for (const std::string& part : SplitKeyPath(subKey)) {
        k = FindByName(k->subkeys, part);
        if (!k)
            return ERROR_FILE_NOT_FOUND;
        h.path.push_back(k->name);
    }
    return ERROR_SUCCESS;
}

} // namespace

// Only text that is not XML of the expected shape fails as a whole; a Registry element without
// keys gives an empty list, not nullopt.
std::optional<std::vector<RegistryKey>> ParseRegistryHive(const std::string& xml)
{
    // TinyXML reads a C string and trusts UTF-8 lead bytes; give it neither
    // embedded NULs nor malformed sequences.
    if (xml.find('\0') != std::string::npos || !IsValidUtf8(xml) || !XmlNestingWithin(xml))
        return std::nullopt;
    TiXmlDocument doc;
    doc.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error())
        return std::nullopt;
    const TiXmlElement* top = doc.RootElement();
    if (!top || top->ValueStr() != "Registry")
        return std::nullopt;
    std::vector<RegistryKey> roots;
    for (const TiXmlElement* e = top->FirstChildElement("Key"); e; e = e->NextSiblingElement("Key")) {
        RegistryKey key;
        if (ParseKey(e, key, 0) && !FindByName(roots, key.name))
            roots.push_back(std::move(key));
    }
    return roots;
}

std::string FormatRegistryHive(const std::vector<RegistryKey>& roots)
{
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    auto* top = new TiXmlElement("Registry");
    for (const RegistryKey& root : roots)
        FormatKey(root, top);
    doc.LinkEndChild(top);
    TiXmlPrinter printer;
    printer.SetIndent("  ");
    doc.Accept(&printer);
    return printer.Str();
}

std::string RegistryHivePath()
{
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    return HivePath(s);
}

// Writes nothing: persistent changes were saved as they were made. Volatile keys go when the next
// LockedStore loads the new file.
void SetRegistryHivePath(const std::string& path)
{
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pathOverride = path;
    s.loaded = false;
}

void ReloadRegistryHive()
{
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    Load(s);
}

} // namespace qelm

using namespace qelm;

// The handle carries the rights asked for here, not those of root; RegSetValueExA and
// RegDeleteValueA test them later.
LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD /*options*/, REGSAM sam, HKEY* out)
{
    if (!out)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    std::unique_lock<std::mutex> lock;
    Store& s = LockedStore(lock);
    Handle h;
    RegistryKey* k;
    LONG r = OpenSubKey(s, root, subKey, h, k);
    if (r != ERROR_SUCCESS)
        return r;
    h.sam = sam;
    *out = NewHandle(s, std::move(h));
    return ERROR_SUCCESS;
}

// Makes every missing key on the path and saves once at the end, so that several new keys reach
// the file together or are all undone.
LONG RegCreateKeyExA(HKEY root, const char* subKey, DWORD /*reserved*/, char* /*keyClass*/, DWORD options,
                     REGSAM sam, void* /*security*/, HKEY* out, DWORD* disposition)
{
    if (!out)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    std::unique_lock<std::mutex> lock;
    Store& s = LockedStore(lock);
    Handle h;
    RegistryKey* k;
    bool persisted = true;
    LONG r = OpenForUse(s, root, 0, h, k, &persisted);
    if (r != ERROR_SUCCESS)
        return r;
    std::vector<std::string> parts = SplitKeyPath(subKey);
    // ParseKey would skip deeper keys at the next load. With 510 names in h.path, two more parts
    // fit and three do not.
    if (h.path.size() + parts.size() > kMaxKeyDepth)
        return ERROR_INVALID_PARAMETER;

    RegistryKey* createdUnder = nullptr; // parent of the first key made here
    for (const std::string& part : parts) {
        RegistryKey* child = FindByName(k->subkeys, part);
        if (!child) {
            // Later new keys lie inside the first, so the one pop_back below undoes them all. The
            // pointer stays good, since they are added to vectors further down, not to the one
            // that holds this parent.
            if (!createdUnder)
                createdUnder = k;
            RegistryKey fresh;
            fresh.name = part;
            fresh.isVolatile = (options & REG_OPTION_VOLATILE) != 0;
            k->subkeys.push_back(std::move(fresh));
            child = &k->subkeys.back();
        }
        persisted = persisted && !child->isVolatile;
        k = child;
        h.path.push_back(k->name);
    }
    // Without a new key, or with the new ones volatile or under a volatile key, the file's text
    // would not change, so nothing is written.
    if (createdUnder && persisted && !Save(s)) {
        createdUnder->subkeys.pop_back();
        return ERROR_ACCESS_DENIED;
    }
    if (disposition)
        *disposition = createdUnder ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    h.sam = sam;
    *out = NewHandle(s, std::move(h));
    return ERROR_SUCCESS;
}

// Null data asks for the size alone. A short buffer stays untouched: for abc with its zero, 4
// bytes, a size of 3 comes back as 4 with ERROR_MORE_DATA. type is set in both cases.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* size)
{
    if (data && !size)
        return ERROR_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock;
    Store& s = LockedStore(lock);
    Handle h;
    RegistryKey* k;
    LONG r = OpenForUse(s, key, 0, h, k);
    if (r != ERROR_SUCCESS)
        return r;
    const RegistryValue* v = FindByName(k->values, name ? name : "");
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    if (type)
        *type = v->type;
    const DWORD needed = static_cast<DWORD>(v->data.size());
    if (!data) {
        if (size)
            *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed)
        std::memcpy(data, v->data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

// Changes memory first, then saves, keeping what it takes to go back. The data is stored byte for
// byte; no closing zero is added to a string.
LONG RegSetValueExA(HKEY key, const char* name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size)
{
    if (!data && size > 0)
        return ERROR_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock;
    Store& s = LockedStore(lock);
    Handle h;
    RegistryKey* k;
    bool persisted = true;
    LONG r = OpenForUse(s, key, KEY_SET_VALUE, h, k, &persisted);
    if (r != ERROR_SUCCESS)
        return r;
    RegistryValue fresh;
    fresh.name = name ? name : "";
    fresh.type = type;
    if (size)
        fresh.data.assign(data, data + size);

    std::size_t index = 0;
    RegistryValue* existing = FindByName(k->values, fresh.name, &index);
    std::optional<RegistryValue> old;
    if (existing) {
        old = *existing;
        existing->type = fresh.type; // the name keeps the case it was made with
        existing->data = std::move(fresh.data);
    } else {
        k->values.push_back(std::move(fresh));
    }
    // A new value was put last, so pop_back removes exactly that one; a changed one is put back by
    // its index. The mutex is still held, so neither has moved.
    if (persisted && !Save(s)) {
        if (old)
            k->values[index] = std::move(*old);
        else
            k->values.pop_back();
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY key, const char* name)
{
    std::unique_lock<std::mutex> lock;
    Store& s = LockedStore(lock);
    Handle h;
    RegistryKey* k;
    bool persisted = true;
    LONG r = OpenForUse(s, key, KEY_SET_VALUE, h, k, &persisted);
    if (r != ERROR_SUCCESS)
        return r;
    std::size_t index = 0;
    if (!FindByName(k->values, name ? name : "", &index))
        return ERROR_FILE_NOT_FOUND;
    // Kept with its index until the save succeeds, so that a failure puts it back in its old
    // place.
    RegistryValue removed = std::move(k->values[index]);
    k->values.erase(k->values.begin() + static_cast<std::ptrdiff_t>(index));
    if (persisted && !Save(s)) {
        k->values.insert(k->values.begin() + static_cast<std::ptrdiff_t>(index), std::move(removed));
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// Deletes one key with its values, never a subtree. Handles to it stay in the map and give
// ERROR_KEY_DELETED until they are closed or the key is made again.
LONG RegDeleteKeyA(HKEY root, const char* subKey)
{
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock;
    Store& s = LockedStore(lock);
    Handle h;
    RegistryKey* k;
    LONG r = OpenSubKey(s, root, subKey, h, k);
    if (r != ERROR_SUCCESS)
        return r;
    if (h.path.empty())
        return ERROR_ACCESS_DENIED; // a root key
    if (!k->subkeys.empty())
        return ERROR_ACCESS_DENIED;

    // A copy, since pop_back destroys the string in h.path. h then names the parent, which FindKey
    // must find: OpenSubKey has just walked the same names under the same lock.
    const std::string name = h.path.back();
    h.path.pop_back();
    bool persisted = true;
    RegistryKey* parent = FindKey(s, h, &persisted);
    std::size_t index = 0;
    FindByName(parent->subkeys, name, &index);
    // FindKey answered for the parent's path only; the key's own flag counts too.
    persisted = persisted && !parent->subkeys[index].isVolatile;
    // k pointed at this key and must not be used from here on.
    RegistryKey removed = std::move(parent->subkeys[index]);
    parent->subkeys.erase(parent->subkeys.begin() + static_cast<std::ptrdiff_t>(index));
    if (persisted && !Save(s)) {
        parent->subkeys.insert(parent->subkeys.begin() + static_cast<std::ptrdiff_t>(index), std::move(removed));
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// Closing needs no hive, so the file is not loaded for it. The key is not looked up either: a
// handle to a deleted key closes normally, and a second close gives ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY key)
{
    auto v = reinterpret_cast<std::uintptr_t>(key);
    if (v >= kRootBase && v < kRootBase + kRootCount)
        return ERROR_SUCCESS;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.handles.erase(v) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
