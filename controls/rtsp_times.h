// How long an RTSP camera has for each step of a connection, for every client
// of ours that makes one: the stream pull's set-up and the device control's
// log-in check. They do one job, so they wait alike: a camera that builds its
// stream before it answers DESCRIBE (seconds when it is busy) is one the pull
// connects to, and its log-in must not call it offline sooner.
#pragma once

#include <chrono>

namespace qelm::rtsp {

// The TCP connect: an address where nothing answers is told within this (a
// refused connect at once).
inline constexpr std::chrono::seconds kConnectTime{5};
// The set-up from the connect on: OPTIONS, DESCRIBE (again with credentials
// when challenged), SETUP and PLAY, every answer within this in all.
inline constexpr std::chrono::seconds kSetupTime{20};

} // namespace qelm::rtsp
