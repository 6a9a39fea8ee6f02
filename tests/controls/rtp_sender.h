// Shared by the stream pull tests: RTP over the RTSP connection of a
// FakeRtspPeer, H.264 in single-NAL and FU-A packets, or single packets of
// any payload type on any channel. Its sequence numbers can jump, or be one
// counter with another sender's, as some cameras number theirs.
#pragma once

#include "tests/controls/fake_rtsp_peer.h"
#include "tests/media/media_test_util.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace pulltest {

class RtpSender {
public:
    RtpSender(FakeRtspPeer& peer, int fd, uint8_t payloadType = 96, uint8_t channel = 0)
        : m_peer(peer), m_fd(fd), m_payloadType(payloadType), m_channel(channel)
    {
    }

    // With batched, each access unit's packets go out in one send, as a
    // camera's burst lands in the socket at once.
    void SetBatched(bool on) { m_batched = on; }
    // From now on this sender numbers its packets with other's counter.
    void ShareCounter(RtpSender& other) { m_seq = other.m_seq; }
    // The next packet's number is `by` further on (16-bit, so it may wrap).
    void JumpSequence(uint16_t by) { *m_seq = static_cast<uint16_t>(*m_seq + by); }

    bool Packet(const uint8_t* payload, size_t n, bool marker, uint32_t ts)
    {
        uint8_t h[16] = {'$', m_channel, static_cast<uint8_t>((n + 12) >> 8), static_cast<uint8_t>(n + 12), 0x80,
                         static_cast<uint8_t>((marker ? 0x80 : 0) | m_payloadType), static_cast<uint8_t>(*m_seq >> 8),
                         static_cast<uint8_t>(*m_seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                         static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0x12, 0x34, 0x56, 0x78};
        ++*m_seq;
        if (m_batched) {
            m_pending.insert(m_pending.end(), h, h + sizeof h);
            m_pending.insert(m_pending.end(), payload, payload + n);
            return true;
        }
        return m_peer.Send(m_fd, h, sizeof h) && m_peer.Send(m_fd, payload, n);
    }

    bool AccessUnit(const std::vector<uint8_t>& au, uint32_t ts)
    {
        auto nals = mp4test::NalUnits(au);
        for (size_t i = 0; i < nals.size(); ++i) {
            const auto& nal = nals[i];
            bool last = i + 1 == nals.size();
            if (nal.size() <= kMtu) {
                if (!Packet(nal.data(), nal.size(), last, ts))
                    return false;
                continue;
            }
            for (size_t pos = 1; pos < nal.size(); pos += kMtu) {
                size_t n = std::min(kMtu, nal.size() - pos);
                bool end = pos + n == nal.size();
                uint8_t header = static_cast<uint8_t>((pos == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1F));
                std::vector<uint8_t> p = {static_cast<uint8_t>((nal[0] & 0xE0) | 28), header};
                p.insert(p.end(), nal.begin() + long(pos), nal.begin() + long(pos + n));
                if (!Packet(p.data(), p.size(), last && end, ts))
                    return false;
            }
        }
        if (!m_batched)
            return true;
        const bool sent = m_peer.Send(m_fd, m_pending.data(), m_pending.size());
        m_pending.clear();
        return sent;
    }

    static constexpr size_t kMtu = 1400;

private:
    FakeRtspPeer& m_peer;
    int m_fd;
    uint8_t m_payloadType;
    uint8_t m_channel;
    std::shared_ptr<uint16_t> m_seq = std::make_shared<uint16_t>(0);
    bool m_batched = false;
    std::vector<uint8_t> m_pending;
};

} // namespace pulltest
