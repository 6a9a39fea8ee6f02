// Shared by the stream pull tests: RTP over the RTSP connection of a
// FakeRtspPeer or over UDP, H.264 in single-NAL and FU-A packets, or single
// packets of any payload type on any channel. Its sequence numbers can jump,
// or be one counter with another sender's, as some cameras number theirs;
// over UDP an access unit's packets can go out of order or one be lost.
#pragma once

#include "tests/controls/fake_rtsp_peer.h"
#include "tests/media/media_test_util.h"

#include <sys/socket.h>
#include <sys/uio.h>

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
    // The source (SSRC) of the packets from now on: a camera restarted, or a
    // forger's own.
    void SetSsrc(uint32_t ssrc) { m_ssrc = ssrc; }
    uint32_t Ssrc() const { return m_ssrc; }
    // The next packet's number.
    uint16_t NextSequence() const { return *m_seq; }
    // The next packet's number is `by` further on (16-bit, so it may wrap).
    void JumpSequence(uint16_t by) { *m_seq = static_cast<uint16_t>(*m_seq + by); }

    // From now on packets go as datagrams from socket fd to `to`, not on the
    // RTSP connection.
    void SendTo(int fd, const sockaddr_storage& to, socklen_t len)
    {
        m_udp = fd;
        m_to = to;
        m_toLen = len;
    }
    // What happens to an access unit's packets over UDP.
    enum class Order {
        kInOrder,
        kSwapped,      // each pair goes second first: 1 0 3 2 ...
        kSecondLost,   // its second packet never goes
    };
    void SetOrder(Order order) { m_order = order; }

    bool Packet(const uint8_t* payload, size_t n, bool marker, uint32_t ts)
    {
        uint8_t h[16] = {'$', m_channel, static_cast<uint8_t>((n + 12) >> 8), static_cast<uint8_t>(n + 12), 0x80,
                         static_cast<uint8_t>((marker ? 0x80 : 0) | m_payloadType), static_cast<uint8_t>(*m_seq >> 8),
                         static_cast<uint8_t>(*m_seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                         static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), static_cast<uint8_t>(m_ssrc >> 24),
                         static_cast<uint8_t>(m_ssrc >> 16), static_cast<uint8_t>(m_ssrc >> 8),
                         static_cast<uint8_t>(m_ssrc)};
        ++*m_seq;
        if (m_udp >= 0) {
            std::vector<uint8_t> datagram(h + 4, h + sizeof h);
            datagram.insert(datagram.end(), payload, payload + n);
            if (!m_inUnit)
                return SendDatagram(datagram);
            m_unitPackets.push_back(std::move(datagram));
            return true;
        }
        if (m_batched) {
            m_pending.insert(m_pending.end(), h, h + sizeof h);
            m_pending.insert(m_pending.end(), payload, payload + n);
            return true;
        }
        return m_peer.Send(m_fd, h, sizeof h) && m_peer.Send(m_fd, payload, n);
    }

    bool AccessUnit(const std::vector<uint8_t>& au, uint32_t ts)
    {
        m_inUnit = m_udp >= 0;
        const bool built = Packetize(au, ts);
        m_inUnit = false;
        if (m_udp >= 0)
            return built && SendUnitDatagrams();
        if (!m_batched)
            return built;
        const bool sent = built && m_peer.Send(m_fd, m_pending.data(), m_pending.size());
        m_pending.clear();
        return sent;
    }

    static constexpr size_t kMtu = 1400;

    // The packets an access unit takes.
    static size_t PacketsOf(const std::vector<uint8_t>& au)
    {
        size_t n = 0;
        for (const auto& nal : mp4test::NalUnits(au))
            n += nal.size() <= kMtu ? 1 : (nal.size() - 1 + kMtu - 1) / kMtu;
        return n;
    }

private:
    bool SendDatagram(const std::vector<uint8_t>& d) const
    {
        return sendto(m_udp, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), m_toLen) ==
               static_cast<ssize_t>(d.size());
    }

    bool SendUnitDatagrams()
    {
        std::vector<std::vector<uint8_t>> packets = std::move(m_unitPackets);
        m_unitPackets.clear();
        if (m_order == Order::kSwapped)
            for (size_t i = 0; i + 1 < packets.size(); i += 2)
                std::swap(packets[i], packets[i + 1]);
        if (m_order == Order::kSecondLost && packets.size() > 1)
            packets.erase(packets.begin() + 1);
        for (const auto& d : packets)
            if (!SendDatagram(d))
                return false;
        return true;
    }

    bool Packetize(const std::vector<uint8_t>& au, uint32_t ts)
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
        return true;
    }

    FakeRtspPeer& m_peer;
    int m_fd;
    uint8_t m_payloadType;
    uint8_t m_channel;
    std::shared_ptr<uint16_t> m_seq = std::make_shared<uint16_t>(0);
    uint32_t m_ssrc = 0x12345678;
    bool m_batched = false;
    std::vector<uint8_t> m_pending;
    int m_udp = -1;
    sockaddr_storage m_to{};
    socklen_t m_toLen = 0;
    Order m_order = Order::kInOrder;
    bool m_inUnit = false;
    std::vector<std::vector<uint8_t>> m_unitPackets;
};

} // namespace pulltest
