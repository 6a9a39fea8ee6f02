// String tables: the built-in tables compiled from res/strings_*.txt, and the
// language file that can replace them at run time.
#include "res/strings.h"

#include "platform/logsink.h"
#include "platform/regular_file.h"
#include "platform/text.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace qelm::res::detail {
// Generated from strings_zh.txt and strings_en.txt at build time.
extern const unsigned char kStringsZh[];
extern const std::size_t kStringsZhSize;
extern const unsigned char kStringsEn[];
extern const std::size_t kStringsEnSize;
} // namespace qelm::res::detail

namespace {

using Table = std::map<UINT, std::string>;

constexpr std::size_t kMaxLanguageFileSize = 4 * 1024 * 1024;

const Table& BuiltinTable(ResLanguage lang)
{
    // The lambda runs once, on the first call, and C++ makes other threads wait until it finishes.
    // The tables are const afterwards, so callers search them without a lock and may keep
    // references to them.
    static const std::array<Table, 2> tables = [] {
        using namespace qelm::res::detail;
        Table zh, en;
        std::string err;
        // The build checks both files through the tests; a broken one leaves
        // its table empty rather than half-filled.
        if (!qelm::res::ParseStringTable(std::string(reinterpret_cast<const char*>(kStringsZh), kStringsZhSize), zh, &err))
            PLATFORM_LOG(kLogError, "built-in Chinese string table: %s", err.c_str());
        if (!qelm::res::ParseStringTable(std::string(reinterpret_cast<const char*>(kStringsEn), kStringsEnSize), en, &err))
            PLATFORM_LOG(kLogError, "built-in English string table: %s", err.c_str());
        return std::array<Table, 2>{std::move(zh), std::move(en)};
    }();
    // The index must match the order of the array built above: 0 is zh, 1 is en. Any value other
    // than Chinese selects English.
    return tables[lang == ResLanguage::Chinese ? 0 : 1];
}

ResLanguage LanguageOfLocale()
{
    // QLocale reports one language for the Chinese variants, so zh_CN and zh_TW both select the
    // Chinese table.
    return QLocale::system().language() == QLocale::Chinese ? ResLanguage::Chinese : ResLanguage::English;
}

struct State {
    std::mutex mutex;
    // Replaced as a whole and never edited in place, so a reader that copied the pointer can go on
    // searching the old table after a reload or unload.
    std::shared_ptr<const Table> file; // the loaded language file, or null
    // While false, builtin holds only a placeholder and must be read through BuiltinLocked.
    bool builtinChosen = false;
    ResLanguage builtin = ResLanguage::English;
};

State& GetState()
{
    static State state;
    return state;
}

// The caller must already hold s.mutex. This function does not lock it, because std::mutex cannot
// be locked twice by the same thread.
ResLanguage BuiltinLocked(State& s)
{
    if (!s.builtinChosen) {
        s.builtin = LanguageOfLocale();
        s.builtinChosen = true;
    }
    return s.builtin;
}

// Copies the text of id into out (when given); false when no table has it.
bool Lookup(UINT id, std::string* out)
{
    State& s = GetState();
    std::shared_ptr<const Table> file;
    ResLanguage lang;
    {
        // The lock covers only the copying of the pointer and the language; the searches and
        // string copies below run without it.
        std::lock_guard<std::mutex> lock(s.mutex);
        file = s.file;
        lang = BuiltinLocked(s);
    }
    // A published table is never changed; holding `file` keeps it alive.
    if (file) {
        auto it = file->find(id);
        // An entry with empty text still counts as found, so a language file can blank out a
        // built-in text.
        if (it != file->end()) {
            if (out)
                *out = it->second;
            return true;
        }
    }
    const Table& t = BuiltinTable(lang);
    auto it = t.find(id);
    if (it == t.end())
        return false;
    if (out)
        *out = it->second;
    return true;
}

// Accepts decimal digits only, with no sign or space, and leaves id untouched on failure.
bool ParseId(const std::string& s, UINT& id)
{
    // Five digits are enough for 65535 and keep v at 99999 or less, so the sum below cannot
    // overflow. Leading zeros count: "00042" gives 42, but "000042" is refused.
    if (s.empty() || s.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535)
        return false;
    id = v;
    return true;
}

// Out may hold a partly converted text when this returns false, so callers must then discard it.
bool Unescape(const std::string& in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the text has none
        // and fails.
        if (++i == in.size())
            return false;
        switch (in[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        default: return false;
        }
    }
    return true;
}

} // namespace

namespace qelm::res {

bool ParseStringTable(const std::string& bytes, std::map<UINT, std::string>& out, std::string* error)
{
    auto fail = [error](int line, const char* why) {
        if (error)
            *error = "line " + std::to_string(line) + ": " + why;
        return false;
    };
    // Entries are collected here and moved to out only after the last line passes, so a failure
    // leaves out as it was.
    Table table;
    std::size_t pos = 0;
    // compare clips its range to the string's length, so input shorter than three bytes is simply
    // unequal.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;
    int lineNo = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(pos, end - pos);
        // For a last line without a newline, end is the size, so pos lands one past it and the
        // loop stops.
        pos = end + 1;
        // Counted before blank and comment lines are skipped, so error messages match the line
        // numbers an editor shows.
        ++lineNo;
        // Accepts CRLF files; this must precede the blank-line test, or a line holding only a
        // carriage return would fail for lack of a tab.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first tab separates; later ones stay in the text.
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
            return fail(lineNo, "no tab between id and text");
        UINT id = 0;
        if (!ParseId(line.substr(0, tab), id))
            return fail(lineNo, "id is not a number from 0 to 65535");
        std::string text;
        if (!Unescape(line.substr(tab + 1), text))
            return fail(lineNo, "unknown escape (use \\n, \\r, \\t or \\\\)");
        if (!qelm::IsValidUtf8(text))
            return fail(lineNo, "text is not UTF-8");
        // emplace refuses an existing key, and keys are compared as numbers: "7" and "007"
        // collide.
        if (!table.emplace(id, std::move(text)).second)
            return fail(lineNo, "id appears twice");
    }
    out = std::move(table);
    return true;
}

} // namespace qelm::res

std::string LoadResString(UINT id)
{
    std::string text;
    // The result can be ignored: a miss leaves text empty. HasResString tells a missing id from an
    // empty text.
    Lookup(id, &text);
    return text;
}

std::wstring LoadResStringW(UINT id)
{
    std::wstring w;
    AnsiToWide(LoadResString(id), w);
    return w;
}

bool HasResString(UINT id)
{
    return Lookup(id, nullptr);
}

bool LoadLanguageFile(const char* path)
{
    if (!path || !*path)
        return false;
    std::string bytes, why;
    if (!qelm::ReadRegularFile(path, bytes, &why, kMaxLanguageFileSize)) {
        // errno is tested right after the read, before another call can change it.
        if (errno != ENOENT) // a missing language file is not worth a word
            PLATFORM_LOG(kLogError, "language file %s cannot be read: %s", path, why.c_str());
        return false;
    }
    // Filled and checked before the lock is taken, so lookups are not held up by parsing and a
    // malformed file never becomes active.
    auto table = std::make_shared<Table>();
    std::string err;
    if (!qelm::res::ParseStringTable(bytes, *table, &err)) {
        PLATFORM_LOG(kLogError, "language file %s: %s", path, err.c_str());
        return false;
    }
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.file = std::move(table);
    return true;
}

void UnloadLanguageFile()
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.file.reset();
}

ResLanguage GetBuiltinLanguage()
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return BuiltinLocked(s);
}

void SetBuiltinLanguage(ResLanguage lang)
{
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.builtin = lang;
    // Without this flag, the next lookup would overwrite the choice with the locale's language.
    s.builtinChosen = true;
}

std::string BuiltinResString(ResLanguage lang, UINT id)
{
    const Table& t = BuiltinTable(lang);
    auto it = t.find(id);
    return it == t.end() ? std::string() : it->second;
}

std::size_t BuiltinResStringCount(ResLanguage lang)
{
    return BuiltinTable(lang).size();
}

const char* LanguageFileName(int languageIndex)
{
    static const char* const names[] = {"LangSC.lang", "LangEn.lang", "LangTC.lang", "LangRS.lang",
                                        "LangHB.lang", "LangTK.lang", "LangCZ.lang"};
    // The bounds must follow the length of names, and its order must match locales in
    // InstallToolkitTranslation, since both use the same index.
    if (languageIndex < 0 || languageIndex > 6)
        return "LangEn.lang";
    return names[languageIndex];
}

bool InstallToolkitTranslation(int languageIndex)
{
    // The toolkit's translation files, by language index; English needs none.
    static const char* const locales[] = {"zh_CN", "", "zh_TW", "ru", "he", "tr", "cs"};
    static QTranslator* installed = nullptr;
    if (installed) {
        // Taken out of the application before deletion so that Qt holds no dangling pointer. This
        // happens even if the new translation then fails to load, leaving the toolkit in English.
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    const char* locale = languageIndex >= 0 && languageIndex <= 6 ? locales[languageIndex] : "";
    if (!*locale)
        return true;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral("qtbase_") + QLatin1String(locale),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        PLATFORM_LOG(kLogError, "Toolkit translation qtbase_%s not found: its own buttons stay English", locale);
        return false;
    }
    // installTranslator does not take ownership, so the static pointer keeps the object until the
    // next call deletes it.
    installed = translator.release();
    QCoreApplication::installTranslator(installed);
    return true;
}
