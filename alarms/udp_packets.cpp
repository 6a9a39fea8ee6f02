// Alarm-server datagrams.
#include "alarms/udp_packets.h"

#include <cstring>

namespace udpmsg {

namespace {

// The body length is the whole datagram less the 16-byte header, so an 80-byte login stores 64 and
// a 24-byte keep-alive stores 8. HeadMatches tests the same relation on what arrives, so the two
// must change together.
void Head(uint8_t* out, std::size_t length, uint16_t command)
{
    std::memcpy(out, "kwzd", 4);
    qelm::StoreLE32(out + 4, uint32_t(length - kHeadSize));
    qelm::StoreLE16(out + 8, uint16_t(kHeadSize));
    qelm::StoreLE16(out + 10, command);
    qelm::StoreLE32(out + 12, 0);
}

// Writes no terminator and leaves the rest of a short field as it was. The builders therefore zero
// the whole buffer first, and a text of 32 bytes or more fills its field to the last byte.
void Name(uint8_t* out, std::string_view text)
{
    const std::size_t n = text.size() < kNameField ? text.size() : kNameField;
    std::memcpy(out, text.data(), n);
}

} // namespace

std::size_t BuildLogin(uint8_t (&out)[kLoginSize], std::string_view user, std::string_view password)
{
    std::memset(out, 0, sizeof out);
    Head(out, sizeof out, kCmdLogin);
    Name(out + 16, user);
    Name(out + 48, password);
    return sizeof out;
}

std::size_t BuildLogout(uint8_t (&out)[kLogoutSize], std::string_view user, std::string_view password,
                        uint32_t id1, uint32_t id2)
{
    std::memset(out, 0, sizeof out);
    Head(out, sizeof out, kCmdLogout);
    Name(out + 16, user);
    Name(out + 48, password);
    // The ids follow the header and both name fields: 16 + 32 + 32 = 80.
    qelm::StoreLE32(out + 80, id1);
    qelm::StoreLE32(out + 84, id2);
    return sizeof out;
}

std::size_t BuildKeepAlive(uint8_t (&out)[kKeepAliveSize], uint32_t id1, uint32_t id2)
{
    std::memset(out, 0, sizeof out);
    Head(out, sizeof out, kCmdKeepAlive);
    qelm::StoreLE32(out + 16, id1);
    qelm::StoreLE32(out + 20, id2);
    return sizeof out;
}

bool HeadMatches(const uint8_t* data, std::size_t length)
{
    // The length test must come before the loads: it keeps them inside the datagram and keeps
    // length - kHeadSize from wrapping below zero.
    return data && length >= kHeadSize && std::memcmp(data, "kwzd", 4) == 0 &&
           qelm::LoadLE16(data + 8) == kHeadSize && qelm::LoadLE32(data + 4) == length - kHeadSize;
}

ServerPacket ParseServerPacket(const uint8_t* data, std::size_t length)
{
    ServerPacket p;
    if (!HeadMatches(data, length))
        return p;
    // The header is good from here on, so whatever the switch does not recognise ends as Ignored
    // rather than Malformed.
    p.kind = ServerPacket::Ignored;
    switch (qelm::LoadLE16(data + 10)) {
    case kCmdNotice:
        // The whole datagram is measured, header included: 1231 bytes is a ShortNotice, 1232 or
        // more a Notice.
        p.kind = length < kNoticeSize ? ServerPacket::ShortNotice : ServerPacket::Notice;
        break;
    case kCmdLoginRsp:
        // An answer of 159 bytes stays Ignored. Passing this test also covers the loads below,
        // which reach up to byte 31.
        if (length < kLoginRspMin)
            break;
        // Any nonzero value here means refusal, and the ids then keep their default of 0.
        if (qelm::LoadLE32(data + 16) != 0) {
            p.kind = ServerPacket::LoginRefused;
        } else {
            p.kind = ServerPacket::LoginAccepted;
            p.id1 = qelm::LoadLE32(data + 24);
            p.id2 = qelm::LoadLE32(data + 28);
        }
        break;
    case kCmdKeepAliveRsp:
        p.kind = ServerPacket::KeepAliveRsp;
        break;
    default:
        break;
    }
    return p;
}

} // namespace udpmsg
