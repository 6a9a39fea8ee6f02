// Fuzz target: the login guard's kept state as read back from its file.
// What the reader takes must be taken by a guard, which then judges logins
// and gives back a state that reads again, with no more entries than it
// keeps.
#include "controls/relaylib/ts_guard_state.h"
#include "controls/relaylib/ts_login_guard.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace qelm::ts::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoginGuard::Rules rules;
    rules.maxTracked = 64;
    rules.maxNames = 16;
    const std::optional<GuardState> s =
        DecodeGuardState(std::string_view(reinterpret_cast<const char*>(data), size), 256);
    if (!s)
        return 0;
    LoginGuard g(rules);
    const int64_t now = 1000000;
    g.Import(*s, now, int64_t(size) * 37);
    for (const char* addr : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        g.Ask(addr, "ADMIN", now);
        g.Failed(addr, "ADMIN", now);
    }
    g.Succeeded("127.0.0.4", "ADMIN", now);
    const GuardState back = g.Export(now + 1);
    if (back.addrs.size() > rules.maxTracked || back.names.size() > rules.maxNames ||
        back.good.size() > rules.maxNames || !DecodeGuardState(EncodeGuardState(back), 256))
        abort();
    return 0;
}
