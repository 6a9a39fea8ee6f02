#include "core/login_save_path.h"

#include "core/userinfo.h"
#include "platform/text.h"

#include <cstring>

namespace {
// A folder set for a user without a login-history entry: nothing writes it
// to a file, so it lasts until the program ends.
std::string g_strRunSavePath;
} // namespace

_LOGIN_INFO* FindLoginEntry(const char* userName)
{
    if (!userName)
        return nullptr;
    for (_LOGIN_INFO& entry : g_lstLoginInfo)
        if (std::strcmp(entry.UserName, userName) == 0)
            return &entry;
    return nullptr;
}

std::string CurrentSavePath()
{
    if (const _LOGIN_INFO* entry = FindLoginEntry(g_szUserName))
        return entry->SavePath;
    return g_strRunSavePath;
}

bool SetCurrentSavePath(const std::string& folder)
{
    _LOGIN_INFO* entry = FindLoginEntry(g_szUserName);
    if (!entry) {
        g_strRunSavePath = folder;
        return false;
    }
    qelm::CopyBounded(entry->SavePath, sizeof entry->SavePath, folder);
    return true;
}
