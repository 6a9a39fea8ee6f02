// Frame buffers handed back once read, for the next frames of a queue: a
// buffer allocated on the feeding thread and freed on the reading one for
// every frame cost more than its copy. Not locked: under its queue's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qelm {

class SpareBuffers {
public:
    static constexpr size_t kMaxBuffers = 8;
    static constexpr size_t kMaxBytes = size_t(1) << 20;   // a rare huge key frame is not kept

    void Give(std::vector<uint8_t>&& buffer)
    {
        if (buffer.capacity() > 0 && m_buffers.size() < kMaxBuffers && buffer.capacity() <= kMaxBytes)
            m_buffers.push_back(std::move(buffer));
    }

    // One handed back (its bytes are stale), or an empty one.
    std::vector<uint8_t> Take()
    {
        std::vector<uint8_t> buffer;
        if (!m_buffers.empty()) {
            buffer = std::move(m_buffers.back());
            m_buffers.pop_back();
        }
        return buffer;
    }

private:
    std::vector<std::vector<uint8_t>> m_buffers;
};

} // namespace qelm
