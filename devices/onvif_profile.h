// Reading an ONVIF camera's information: the address in its service URL.
// Which profile serves which stream is media/onvif_stream.h's.
#pragma once

// The dotted address after "http://" in url; out (at least 256 bytes) is
// left untouched when there is none. -1 for a null argument or empty url.
int GetIpFromUrl(const char* url, char* out);
