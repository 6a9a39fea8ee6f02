// Checks of the addresses and ports typed into the device form.
#pragma once

#include <string>

namespace devform {

// A dotted IPv4 address: four decimal numbers 0 to 255, no leading zeros.
bool IsIPv4Address(const std::string& text);

// A host name: dot-separated labels of letters, digits and '-' (1 to 63
// characters, no '-' at either end), at most 253 characters, one trailing
// dot allowed; the last label is not all digits, so "999.1.1.1" is none.
bool IsHostName(const std::string& text);

// A port number: decimal digits only, 1 to 65535.
bool IsPortNumber(const std::string& text);

// An ONVIF camera's address field: an IPv4 address, or one with its device
// service's port as "address:port". Gives the address and the port (0 when
// none was typed); false when the text is neither.
bool SplitOnvifAddress(const std::string& text, std::string* host, int* port);

// The device service address of an ONVIF camera on a port of its own.
std::string OnvifServiceUrl(const std::string& host, int port);

// The port an ONVIF camera's address field shows beside its address: that of
// its saved device service when the service lies at the camera's own address
// on a port other than 80, else 0 (the field shows the address alone).
int OnvifFieldPort(const std::string& address, const std::string& service);

// The text of an ONVIF camera's address field: "address" or "address:port".
std::string OnvifAddressField(const std::string& address, const std::string& service);

} // namespace devform
