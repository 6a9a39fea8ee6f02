// The serial PTZ keyboard: a reader thread takes the bytes an operator's PTZ
// keyboard sends on a serial port and hands each piece of at most 16 bytes to
// the main window as a pass-through command text. The port settings come
// from KeyboardParams.txt in the program folder.
#pragma once

#include "mainwnd/main_hooks.h"
#include "ptz/ptz_keyboard_text.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QSerialPort;
class QThread;

// KeyboardParams.txt in the program folder; tests may point it at a folder
// of their own (empty: back to the program folder).
std::string KeyboardParamsPath();
void SetKeyboardParamsDir(const std::string& dir);

// Reader/writer lock whose waits are bounded: a missed signal only delays the
// next check, no wait fails. A waiting writer does not hold back new readers.
class CRWLock {
public:
    // 0 or less: 1,000 ms; else clamped to 20 .. 10,000 ms.
    explicit CRWLock(int waitMs);
    void LockRead();
    void UnlockRead();
    void LockWrite();
    void UnlockWrite();
    int WaitTime() const { return m_nWaitTime; }

private:
    int m_nReaders = 0;
    int m_nWriters = 0;
    int m_bReaderWaiting = 0;
    int m_bWriterWaiting = 0;
    int m_nWaitTime;
    // Auto-reset events: a signal wakes one waiter and is consumed.
    bool m_bReadEvent = false;
    bool m_bWriteEvent = false;
    std::condition_variable m_cvRead;
    std::condition_variable m_cvWrite;
    std::mutex m_cs;
};

class CPTZKeyboardCtrl : public IKeyboardCtrl {
public:
    // Where each command text goes (the reader thread calls it); empty: the
    // main window's SendKeyboardPtzCmd.
    using Sink = std::function<void(const char* text)>;
    explicit CPTZKeyboardCtrl(Sink sink = {});
    ~CPTZKeyboardCtrl() override;
    CPTZKeyboardCtrl(const CPTZKeyboardCtrl&) = delete;
    CPTZKeyboardCtrl& operator=(const CPTZKeyboardCtrl&) = delete;

    // 0 started, 1 parameters not loadable or a reader already runs, -1 no thread.
    int StartHandleKCMsg() override;
    // Marks the stop, then joins the reader, which closes its own port.
    int StopHandleKBMsg() override;
    int GetKeyboardParams(std::string& out) override;
    // 0 accepted (and written to the file), -1 rejected; the reader is
    // started again in either case.
    int SetKeyboardControlParams(const char* params) override;

    int InitComParams();
    int SetKeyboardParams(const char* params);
    // 0 read into strParams; -1 missing or shorter than 50 bytes.
    int ReadKeyboardParamsFile();
    // 0 written; -1 the old file stays.
    int WriteKeyboardParamsFile();
    // Only with no reader running: the reader owns the port otherwise.
    int CloseCom();
    void SetRunState(int state);
    int GetRunState();

    KbParams Params() const { return m_params; }
    bool HasReader() const { return m_thread != nullptr; }
    bool IsPortOpen() const { return m_portOpen.load(); }
    static std::string ParamsFilePath();

private:
    void KCHandleProc(KbParams params);
    // Opens and sets the line and drops what it queued while closed; bytes
    // that come once IsPortOpen() is true are read.
    int OpenCom(const KbParams& params);
    int CloseComOnReader();
    // Bytes read (1..48), 0 nothing (stop or no input yet), -1 a line error.
    int ReadCom(std::uint8_t* buffer, int size);
    // Waits up to ms in slices, leaving early on a stop; true when stopped.
    bool WaitOrStop(int ms);

    Sink m_sink;
    std::unique_ptr<QThread> m_thread;
    int m_nRunning = 0;
    std::unique_ptr<CRWLock> m_pLock;
    std::unique_ptr<QSerialPort> m_port; // reader thread only
    std::atomic<int> m_portOpen{0};
    int m_paramsLoaded = 0;
    KbParams m_params;
    std::string m_strParams;
    std::deque<_KB_DATA> m_queue;      // reader thread only
    std::uint8_t m_buffer[1024] = {};  // reader thread only
    int m_nPending = 0;
    bool m_bLineErrorLogged = false;
};
