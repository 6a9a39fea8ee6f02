/*
 * Keeps one copy of each distinct text and hands out numbers for them. Of finds the text's id or
 * stores a copy under the next one, counting from 1, and c_str turns an id back into a pointer to
 * that copy. Both work under the pool's lock, and nothing is ever removed, so ids and pointers
 * stay valid.
 */
#include "core/shared_text.h"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qelm {

namespace {

struct Pool {
    std::mutex lock;
    std::deque<std::string> texts; // id - 1; a deque never moves its elements
    std::unordered_map<std::string_view, std::uint32_t> ids;
};

Pool& ThePool()
{
    // Never destroyed: records may be read while statics go.
    static Pool* pool = new Pool;
    return *pool;
}

} // namespace

SharedText SharedText::Of(std::string_view text)
{
    if (text.empty())
        return SharedText{0};
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    auto it = p.ids.find(text);
    if (it != p.ids.end())
        return SharedText{it->second};
    const std::string& kept = p.texts.emplace_back(text);
    const auto id = static_cast<std::uint32_t>(p.texts.size());
    // The key must view the kept copy, since the caller's text may not outlive the call.
    p.ids.emplace(std::string_view(kept), id);
    return SharedText{id};
}

const char* SharedText::c_str() const
{
    if (id == 0)
        return "";
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    return id <= p.texts.size() ? p.texts[id - 1].c_str() : "";
}

} // namespace qelm
