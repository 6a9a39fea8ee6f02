// Opening files whose path outside input or another program controls: the
// configuration files, language files, pictures, record folders. A pipe in a
// file's place would make a plain open or read wait for a writer for ever, a
// device node could do worse, and a link could lead anywhere. These open only
// regular files and never wait on anything else.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qelm {

// Opens path when it names a regular file; -1 otherwise, with the reason in
// *why. flags are open(2) flags (O_RDONLY by default; with O_CREAT a missing
// file is created). The open itself never blocks, and the descriptor it
// returns is in blocking mode.
// Without a root a link to a regular file is followed (an installer may link
// a configuration file). With a root (a record storage folder) a link is
// followed only when the file it leads to lies inside that folder.
// Created files never follow a link.
int OpenRegularFile(const std::string& path, int flags = 0, const std::string& root = {}, std::string* why = nullptr);

// The same checks, without keeping the file open.
bool IsRegularFile(const std::string& path, const std::string& root = {}, std::string* why = nullptr);

// True when path, every link resolved, is root or lies inside it.
bool IsInsideRoot(const std::string& path, const std::string& root);

// The whole file through OpenRegularFile; false when refused or unreadable,
// or when it holds more than maxBytes.
bool ReadRegularFile(const std::string& path, std::string& out, std::string* why = nullptr,
                     std::size_t maxBytes = std::size_t(256) << 20);

// Creates the folder path and any missing parents (mkdir -p). With a root
// (a record storage folder that path lies under) every folder below the root
// must be a real folder or a link that stays inside the root: a link out of
// it is refused, nothing is created through it, and *why says which. The
// root itself is trusted and made when missing.
bool MakeFolders(const std::string& path, const std::string& root = {}, std::string* why = nullptr);

// 0 when a file can be made in the folder and given another name there, as a
// record file is made and then named; otherwise the errno of the step that
// failed (a read-only filesystem: EROFS). A probe file of a random name is
// made, named and removed; nothing is logged. Root ignores a folder's
// permission bits, so only this tells a folder that takes no file.
int FolderRefusesFiles(const std::string& folder);

// True when path lies on a filesystem mounted read-only (also a read-only
// bind mount over a folder): one statvfs, nothing written.
bool OnReadOnlyMount(const std::string& path);

// Writes data to path whole or not at all: a temporary file beside it
// ("<path>.tmp-XXXXXX", as the start-up cleanups know them), fsync, rename,
// then the folder's fsync. The file gets newMode, never more: a regular file
// it replaces may narrow that, a link or pipe in its place lends nothing (the
// link is replaced, not followed). False on failure (errno says why; a folder
// at path is refused), the old file unchanged.
bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t newMode = 0644);

} // namespace qelm
