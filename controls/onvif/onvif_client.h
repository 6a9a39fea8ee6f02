// One SOAP exchange with a camera, with its log-in: WS-Security digest first
// (on the camera's clock), HTTP digest when the camera asks for it. Shared by
// the device, media, PTZ, event and network calls of the ONVIF stand-in.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace qelm::onvif {

enum CallResult {
    kCallOk = 0,
    kCallFailed = -1,     // unreachable, timed out, not a SOAP reply
    kCallFault = -2,      // the camera answered with a fault other than a refusal
    kCallRefused = -99,   // the camera refused the log-in
};

// Time-out of one exchange (connect, send and the whole reply).
int TimeoutMs();
void SetTimeoutMs(int ms);

// One budget for an operation of several exchanges (a camera's profiles and
// their stream addresses): while it lives, every exchange this thread makes
// waits at most what is left of it, and none starts once it is spent.
class OperationBudget {
public:
    explicit OperationBudget(int ms);
    ~OperationBudget();
    OperationBudget(const OperationBudget&) = delete;
    OperationBudget& operator=(const OperationBudget&) = delete;
    bool Spent() const;

private:
    std::chrono::steady_clock::time_point m_previous;
};

// Ends every exchange in flight at once and fails new ones, until
// ResumeCalls (the program closes; tests resume). An exchange with its own
// cancel flag answers to that one only.
void CancelCalls();
void ResumeCalls();
bool CallsCancelled();

// The host of an http:// address ("" when it is not one).
std::string HostOf(const std::string& address);

// The camera's clock minus ours, as last learnt for that host and port.
bool KnownClockOffset(const std::string& address, int* offset);
// Asks the camera (GetSystemDateAndTime needs no log-in) and remembers it.
// kCallOk, or the failure.
int FetchClockOffset(const std::string& address, int* offset);

struct SoapCall {
    std::string address;     // service address
    std::string user, password;
    std::string action;      // SOAP action URI
    std::string body;        // the request element
    std::string headers;     // further SOAP header blocks (WS-Addressing)
    int clockOffset = 0;
    int timeoutMs = 0;       // 0: TimeoutMs()
    const std::atomic<bool>* cancel = nullptr;
    std::string* fault = nullptr; // the fault's reason text, when one came
};
// The reply's XML in *reply on kCallOk.
int Call(const SoapCall& call, std::string* reply);

} // namespace qelm::onvif
