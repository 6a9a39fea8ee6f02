/*
 * Validates the addresses, host names and ports typed into the device form, and converts between
 * an ONVIF camera's address field and its service URL. Typed text goes through SplitOnvifAddress,
 * and OnvifServiceUrl builds the URL from the two pieces. The way back is OnvifAddressField, which
 * asks OnvifFieldPort whether the saved URL has a port to show. The functions share no state.
 */
#include "devconfig/dev_form_checks.h"

#include "controls/onvif/onvif_http.h"

#include <arpa/inet.h>

#include <cctype>

namespace devform {

bool IsIPv4Address(const std::string& text)
{
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsHostName(const std::string& text)
{
    std::string name = text;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    bool lastAllDigits = false;
    // The <= lets an empty last label reach the length check: "a.." loses one dot above, and the
    // second one is then refused here.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string::npos)
            end = name.size();
        const std::size_t len = end - start;
        if (len == 0 || len > 63 || name[start] == '-' || name[end - 1] == '-')
            return false;
        // Set anew for each label, so after the loop it speaks for the last one: "cam.7a" passes,
        // "cam.7" does not.
        lastAllDigits = true;
        for (std::size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (!std::isalnum(c) && c != '-')
                return false;
            if (!std::isdigit(c))
                lastAllDigits = false;
        }
        start = end + 1;
    }
    return !lastAllDigits;
}

bool IsPortNumber(const std::string& text)
{
    // Five digits keep the value at 99999 or below, so the sum cannot overflow; "00080" passes as
    // 80.
    if (text.empty() || text.size() > 5)
        return false;
    long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool SplitOnvifAddress(const std::string& text, std::string* host, int* port)
{
    const std::size_t colon = text.find(':');
    // Without a colon the count is npos, and substr takes the whole text.
    const std::string address = text.substr(0, colon);
    if (!IsIPv4Address(address))
        return false;
    int value = 0;
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        if (!IsPortNumber(digits))
            return false;
        value = std::stoi(digits);
    }
    *host = address;
    *port = value;
    return true;
}

std::string OnvifServiceUrl(const std::string& host, int port)
{
    return "http://" + host + ":" + std::to_string(port) + "/onvif/device_service";
}

int OnvifFieldPort(const std::string& address, const std::string& service)
{
    constexpr int kUsualPort = 80;
    qelm::onvif::Url url;
    if (service.empty() || !qelm::onvif::ParseUrl(service, &url) || url.host != address || url.port == kUsualPort)
        return 0;
    return url.port;
}

std::string OnvifAddressField(const std::string& address, const std::string& service)
{
    const int port = OnvifFieldPort(address, service);
    return port ? address + ":" + std::to_string(port) : address;
}

} // namespace devform
