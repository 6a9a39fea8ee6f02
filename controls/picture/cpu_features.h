// What the processor offers beyond the build's baseline, asked once, for
// the picture code's vector paths.
#pragma once

namespace qelm {

#if defined(__x86_64__) || defined(__i386__)
inline bool HasSsse3()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

inline bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

} // namespace qelm
