// The login guard's file: what the guard knows outlives the process, so that
// a program started again amid the guessing holds the guessers back at once
// and lets a user's fresh address (and one good for the name) ahead of them.
// The file is advisory: one that is missing or damaged starts the guard
// afresh, as before it was kept.
#include "controls/relaylib/ts_net_poll.h"

#include "platform/logsink.h"
#include "platform/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qelm::ts::net {

namespace {

int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::size_t MaxEntries(const LoginGuard::Rules& rules)
{
    return std::max(rules.maxTracked, rules.maxNames);
}

} // namespace

std::optional<LoginGuard> Transport::GuardToStartWith() const
{
    if (m_guardTaken)
        return std::nullopt;
    std::optional<LoginGuard> guard(std::in_place, m_opt.guard);
    guard->Prepare();
    if (m_opt.guardFile.empty())
        return guard;
    constexpr std::size_t kHead = 64, kMostPerEntry = 200; // every kind of record at once
    std::string bytes, why;
    if (!ReadRegularFile(m_opt.guardFile, bytes, &why, kHead + MaxEntries(m_opt.guard) * kMostPerEntry)) {
        if (errno != ENOENT)
            PLATFORM_LOG(kLogError, "login guard file %s not read (%s): the guard starts afresh",
                         m_opt.guardFile.c_str(), why.c_str());
        return guard;
    }
    const std::optional<GuardState> kept = DecodeGuardState(bytes, MaxEntries(m_opt.guard), &why);
    if (!kept) {
        PLATFORM_LOG(kLogError, "login guard file %s not taken (%s): the guard starts afresh",
                     m_opt.guardFile.c_str(), why.c_str());
        return guard;
    }
    guard->Import(*kept, NowMs(), WallMs() - kept->savedWallMs);
    PLATFORM_LOG(kLogInfo, "login guard: %zu addresses, %zu names and %zu good pairs kept from the last run",
                 kept->addrs.size(), kept->names.size(), kept->good.size());
    return guard;
}

void Transport::TakeGuardLocked(std::optional<LoginGuard> guard)
{
    if (!guard || m_guardTaken.exchange(true))
        return;
    m_guard = std::move(*guard);
    m_guardSnapshot = m_guard.Changes();
    m_guardSnapshotAt = Clock::now();
}

std::optional<GuardState> Transport::GuardSnapshotLocked(bool always)
{
    if (m_opt.guardFile.empty() || !m_guardTaken || m_guard.Changes() == m_guardSnapshot)
        return std::nullopt;
    if (!always && MsSince(m_guardSnapshotAt) < m_opt.guardSaveMs)
        return std::nullopt;
    m_guardSnapshot = m_guard.Changes();
    m_guardSnapshotAt = Clock::now();
    GuardState s = m_guard.Export(NowMs());
    s.savedWallMs = WallMs();
    return s;
}

void Transport::WriteGuardFile(const GuardState& state, uint64_t changes)
{
    std::lock_guard<std::mutex> lock(m_guardFileMu);
    if (changes <= m_guardWritten)
        return; // a newer snapshot is there already
    // The seed in it lets names be aimed at the guard's sets: the owner's alone.
    if (!WriteFileAtomic(m_opt.guardFile, EncodeGuardState(state), 0600)) {
        if (!m_guardWriteFailing)
            PLATFORM_LOG(kLogError, "login guard file %s not written: %s", m_opt.guardFile.c_str(),
                         std::strerror(errno));
        m_guardWriteFailing = true;
        return;
    }
    m_guardWriteFailing = false;
    m_guardWritten = changes;
}

void Transport::StartGuardWriteLocked(GuardState state)
{
    if (m_guardWriter.joinable())
        m_guardWriter.join(); // its write is over (m_guardWriting was false)
    m_guardWriting = true;
    m_guardWriter = std::thread([this, state = std::move(state), changes = m_guard.Changes()] {
        WriteGuardFile(state, changes);
        m_guardWriting = false;
    });
}

void Transport::JoinGuardWriter()
{
    std::thread writer;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        writer = std::move(m_guardWriter);
    }
    if (writer.joinable())
        writer.join();
}

} // namespace qelm::ts::net
