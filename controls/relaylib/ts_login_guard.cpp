#include "controls/relaylib/ts_login_guard.h"

#include <algorithm>

namespace qelm::ts::net {

int64_t LoginGuard::DelayMs(int failures) const
{
    if (failures <= 0)
        return 0;
    int64_t d = m_rules.firstDelayMs;
    for (int i = 1; i < failures && d < m_rules.maxDelayMs; ++i)
        d *= 2;
    return std::min<int64_t>(d, m_rules.maxDelayMs);
}

LoginGuard::Decision LoginGuard::Judge(const Count& c, int64_t nowMs) const
{
    if (c.failures == 0 || nowMs - c.last >= m_rules.forgetMs)
        return {Verdict::Check, nowMs};
    if (c.failures >= m_rules.lockAfter && nowMs - c.last < m_rules.lockMs)
        return {Verdict::Refuse, c.last + m_rules.lockMs};
    const int64_t ready = c.last + DelayMs(c.failures);
    return nowMs < ready ? Decision{Verdict::Wait, ready} : Decision{Verdict::Check, nowMs};
}

LoginGuard::Decision LoginGuard::Pace(const UserCount& u, const std::string& addr, Decision d, int64_t nowMs) const
{
    int others = 0;
    for (const auto& [from, when] : u.failingFrom)
        others += from != addr && nowMs - when < m_rules.forgetMs;
    const int64_t ready = u.lastCheck + m_rules.userPaceMs;
    const int64_t already = d.verdict == Verdict::Wait ? d.untilMs : nowMs;
    if (others >= m_rules.userAddresses && ready > already)
        return {Verdict::Wait, ready};
    return d;
}

LoginGuard::Decision LoginGuard::Ask(const std::string& addr, const std::string& user, int64_t nowMs)
{
    Decision d{Verdict::Check, nowMs};
    bool failedItself = false;
    if (auto a = m_addr.find(addr); a != m_addr.end()) {
        d = Judge(a->second, nowMs);
        failedItself = a->second.failures > 0 && nowMs - a->second.last < m_rules.forgetMs;
    }
    if (d.verdict == Verdict::Refuse) {
        ++m_tally[addr].refused;
        return d;
    }
    auto u = m_user.find(user);
    if (u == m_user.end() || u->second.goodFrom.count(addr))
        return d;
    // Only an address that failed itself waits for the name's pace.
    if (failedItself)
        d = Pace(u->second, addr, d, nowMs);
    if (d.verdict == Verdict::Check)
        u->second.lastCheck = nowMs;
    return d;
}

void LoginGuard::Failed(const std::string& addr, const std::string& user, int64_t nowMs)
{
    Forget(nowMs);
    Count& a = m_addr[addr];
    ++a.failures;
    a.last = nowMs;
    UserCount& u = m_user[user];
    u.lastFailure = nowMs;
    u.failingFrom[addr] = nowMs;
    ++m_tally[addr].failed;
}

void LoginGuard::Succeeded(const std::string& addr, const std::string& user, int64_t nowMs)
{
    Forget(nowMs);
    m_addr.erase(addr);
    UserCount& u = m_user[user];
    u.failingFrom.erase(addr);
    if (u.goodFrom.size() < m_rules.maxTracked)
        u.goodFrom.insert(addr);
}

void LoginGuard::Forget(int64_t nowMs)
{
    auto stale = [&](const Count& c) { return nowMs - c.last >= m_rules.forgetMs; };
    for (auto it = m_addr.begin(); it != m_addr.end();)
        it = stale(it->second) ? m_addr.erase(it) : std::next(it);
    for (auto& [name, u] : m_user)
        for (auto it = u.failingFrom.begin(); it != u.failingFrom.end();)
            it = nowMs - it->second >= m_rules.forgetMs ? u.failingFrom.erase(it) : std::next(it);
    // Past the bound the oldest go first (a flood of made-up addresses or names).
    auto trim = [&](auto& map, auto last) {
        while (map.size() > m_rules.maxTracked) {
            auto oldest = std::min_element(map.begin(), map.end(),
                                           [&](const auto& x, const auto& y) { return last(x.second) < last(y.second); });
            map.erase(oldest);
        }
    };
    trim(m_addr, [](const Count& c) { return c.last; });
    trim(m_user, [](const UserCount& u) { return u.lastFailure; });
    for (auto& [name, u] : m_user)
        trim(u.failingFrom, [](int64_t t) { return t; });
    if (m_tally.size() > m_rules.maxTracked)
        m_tally.clear();
}

std::map<std::string, LoginGuard::Tally> LoginGuard::TakeTallies()
{
    std::map<std::string, Tally> out;
    out.swap(m_tally);
    return out;
}

} // namespace qelm::ts::net
