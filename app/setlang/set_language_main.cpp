// SetLanguage: the installer's step that chooses the UI language. The program
// only reads the "Language" value of its product key; this tool, beside it,
// writes it into the same hive (Registry.xml in the data folder).
//   SetLanguage English | Chinese
#include "core/helpers.h"
#include "platform/registry.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The names the program reads back as its language index.
struct LanguageChoice {
    const char* argument;
    const char* value;
};
constexpr LanguageChoice kChoices[] = {
    {"English", "English"},
    {"Chinese", "Simplified Chinese"},
};

const LanguageChoice* FindChoice(const char* arg)
{
    for (const LanguageChoice& c : kChoices) {
        if (strcasecmp(arg, c.argument) == 0)
            return &c;
    }
    return nullptr;
}

bool WriteLanguage(const char* value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        &key, nullptr) != 0)
        return false;
    const LONG rc = RegSetValueExA(key, "Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                   static_cast<DWORD>(std::strlen(value) + 1));
    RegCloseKey(key);
    return rc == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const LanguageChoice* choice = argc == 2 ? FindChoice(argv[1]) : nullptr;
    if (!choice) {
        std::fprintf(stderr, "usage: %s English|Chinese\n", argc > 0 ? argv[0] : "SetLanguage");
        return 2;
    }
    if (!WriteLanguage(choice->value)) {
        std::fprintf(stderr, "cannot write the language to %s\n", qelm::RegistryHivePath().c_str());
        return 1;
    }
    std::printf("UI language: %s (%s)\n", choice->argument, qelm::RegistryHivePath().c_str());
    return 0;
}
