// The logged-in user's folder of manual recordings and snapshots: kept in
// his login-history entry, so each user of the client has his own.
#pragma once

#include <string>

struct _LOGIN_INFO;

// The first login-history entry whose UserName is userName; nullptr when none.
_LOGIN_INFO* FindLoginEntry(const char* userName);

// The logged-in user's folder ("" when none is set). A user without a
// login-history entry keeps a folder set during the run until it ends.
std::string CurrentSavePath();

// Sets the logged-in user's folder: into his entry when he has one (true),
// else for this run only (false).
bool SetCurrentSavePath(const std::string& folder);
