// The serial PTZ keyboard reader and its reader/writer lock.
#include "ptz/ptz_keyboard.h"

#include "core/config_store.h"
#include "core/helpers.h"
#include "core/log.h"
#include "mainwnd/ipc_client_dlg.h"

#include <QFileInfo>
#include <QSerialPort>
#include <QThread>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {
std::mutex g_paramsDirMutex;
std::string g_paramsDir;
} // namespace

std::string KeyboardParamsPath()
{
    std::lock_guard<std::mutex> lock(g_paramsDirMutex);
    if (!g_paramsDir.empty())
        return g_paramsDir + (g_paramsDir.back() == '/' ? "" : "/") + kKeyboardParamsFile;
    return GetAppDir() + kKeyboardParamsFile;
}

void SetKeyboardParamsDir(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(g_paramsDirMutex);
    g_paramsDir = dir;
}

// ---------------------------------------------------------------------------
// CRWLock

CRWLock::CRWLock(int waitMs)
    : m_nWaitTime(waitMs <= 0 ? 1000 : waitMs < 20 ? 20 : waitMs > 10000 ? 10000 : waitMs)
{
}

void CRWLock::LockWrite()
{
    std::unique_lock<std::mutex> cs(m_cs);
    while (m_nReaders > 0 || m_nWriters > 0) {
        m_bWriterWaiting = 1;
        m_cvWrite.wait_for(cs, std::chrono::milliseconds(m_nWaitTime), [this] { return m_bWriteEvent; });
        m_bWriteEvent = false;
        m_bWriterWaiting = 0;
    }
    ++m_nWriters;
}

void CRWLock::UnlockWrite()
{
    std::lock_guard<std::mutex> cs(m_cs);
    if (m_nWriters > 0)
        --m_nWriters;
    if (m_nReaders == 0 && m_nWriters == 0 && m_bWriterWaiting) {
        m_bWriteEvent = true;
        m_cvWrite.notify_one();
    } else if (m_nWriters == 0 && m_bReaderWaiting) {
        m_bReadEvent = true;
        m_cvRead.notify_one();
    }
}

void CRWLock::LockRead()
{
    std::unique_lock<std::mutex> cs(m_cs);
    while (m_nWriters > 0) {
        m_bReaderWaiting = 1;
        m_cvRead.wait_for(cs, std::chrono::milliseconds(m_nWaitTime), [this] { return m_bReadEvent; });
        m_bReadEvent = false;
        m_bReaderWaiting = 0;
    }
    ++m_nReaders;
}

void CRWLock::UnlockRead()
{
    std::lock_guard<std::mutex> cs(m_cs);
    if (m_nReaders > 0)
        --m_nReaders;
    if (m_nReaders == 0 && m_bWriterWaiting) {
        m_bWriteEvent = true;
        m_cvWrite.notify_one();
    }
}

// ---------------------------------------------------------------------------
// CPTZKeyboardCtrl

CPTZKeyboardCtrl::CPTZKeyboardCtrl(Sink sink) : m_sink(std::move(sink)), m_pLock(std::make_unique<CRWLock>(1000))
{
    if (!m_sink)
        m_sink = [](const char* text) {
            if (g_pMainDlg)
                g_pMainDlg->SendKeyboardPtzCmd(text);
        };
}

CPTZKeyboardCtrl::~CPTZKeyboardCtrl()
{
    StopHandleKBMsg();
    CloseCom();
}

std::string CPTZKeyboardCtrl::ParamsFilePath()
{
    return KeyboardParamsPath();
}

void CPTZKeyboardCtrl::SetRunState(int state)
{
    m_pLock->LockWrite();
    m_nRunning = state;
    m_pLock->UnlockWrite();
}

int CPTZKeyboardCtrl::GetRunState()
{
    m_pLock->LockRead();
    const int state = m_nRunning;
    m_pLock->UnlockRead();
    return state;
}

int CPTZKeyboardCtrl::ReadKeyboardParamsFile()
{
    std::ifstream in(ParamsFilePath(), std::ios::binary);
    if (!in)
        return -1;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 50)
        return -1;
    in.seekg(0, std::ios::beg);
    char text[128] = {};
    in.read(text, 127);
    m_strParams = text; // a NUL in the file ends the text there
    return 0;
}

int CPTZKeyboardCtrl::WriteKeyboardParamsFile()
{
    if (!qelm::cfg::WriteFileAtomic(ParamsFilePath(), m_strParams)) {
        QLOG(kLogError, "%s not written, the old file stays!", ParamsFilePath().c_str());
        return -1;
    }
    return 0;
}

int CPTZKeyboardCtrl::SetKeyboardParams(const char* params)
{
    const std::string text = params ? params : "";
    int count = 0;
    KbParams parsed;
    if (ParseKeyboardParams(text, parsed, &count) != 0) {
        if (count < 0)
            QLOG(kLogInfo, "SetKeyboardParams fail for strParams error %s: a field without '='!", text.c_str());
        else
            // text as the system gives it
            WriteLog(kLogInfo, "SetKeyboardParams fail for strParams error %s:%d!", text.c_str(), count);
        return -1;
    }
    m_params = parsed;
    m_strParams = text;
    return 0;
}

int CPTZKeyboardCtrl::InitComParams()
{
    if (m_paramsLoaded == 1)
        return 1;
    if (ReadKeyboardParamsFile() != 0)
        return -1;
    const std::string text = m_strParams;
    if (SetKeyboardParams(text.c_str()) != 0)
        return -1;
    m_paramsLoaded = 1;
    return 0;
}

int CPTZKeyboardCtrl::GetKeyboardParams(std::string& out)
{
    out = m_strParams;
    return 0;
}

int CPTZKeyboardCtrl::StartHandleKCMsg()
{
    if (InitComParams() < 0) {
        // text as the system gives it
        WriteLog(kLogError, "StartHandleKCMsg() exit for InitComParams() ERROR !!!!!!");
        return 1;
    }
    if (m_thread)
        return 1;
    SetRunState(1);
    // The reader works on a copy: the UI thread may parse new settings only
    // after it has joined the reader.
    const KbParams params = m_params;
    m_thread.reset(QThread::create([this, params] { KCHandleProc(params); }));
    m_thread->setObjectName("PTZ keyboard");
    m_thread->start();
    if (!m_thread->isRunning() && !m_thread->isFinished()) {
        SetRunState(0);
        m_thread.reset();
        // text as the system gives it
        WriteLog(kLogError, "StartHandleKCMsg KCHandleProc CreateThread fail!error=%d", errno);
        return -1;
    }
    return 0;
}

int CPTZKeyboardCtrl::StopHandleKBMsg()
{
    // text as the system gives it
    WriteLog(kLogInfo, "CPTZKeyboardCtrl::StopHandleKBMsg begin!");
    if (m_thread) {
        // The stop is marked first, so the reader cannot open the port again;
        // it leaves any wait within 100 ms and closes its port itself.
        SetRunState(-1);
        m_thread->wait();
        m_thread.reset();
    }
    SetRunState(0);
    m_paramsLoaded = 0;
    m_nPending = 0;
    m_queue.clear();
    // text as the system gives it
    WriteLog(kLogInfo, "CPTZKeyboardCtrl StopHandleKBMsg End!");
    return 0;
}

int CPTZKeyboardCtrl::SetKeyboardControlParams(const char* params)
{
    const std::string text = params ? params : "";
    // text as the system gives it
    WriteLog(kLogInfo, "SetKeyboardControlParams %s!", text.c_str());
    StopHandleKBMsg();
    CloseCom();
    const int result = SetKeyboardParams(text.c_str());
    if (result == 0)
        WriteKeyboardParamsFile();
    StartHandleKCMsg();
    // text as the system gives it
    WriteLog(kLogInfo, "SetKeyboardControlParams OK!");
    return result;
}

int CPTZKeyboardCtrl::CloseCom()
{
    if (m_thread && QThread::currentThread() != m_thread.get())
        return 1; // the running reader owns its port and closes it when it stops
    return CloseComOnReader();
}

int CPTZKeyboardCtrl::CloseComOnReader()
{
    if (!m_portOpen.load() || !m_port) {
        // text as the system gives it
        WriteLog(kLogInfo, "CPTZKeyboardCtrl::CloseCom COM is not connected,close COM return!");
        return 1;
    }
    // text as the system gives it
    WriteLog(kLogInfo, "CPTZKeyboardCtrl::CloseCom close COM!");
    m_port->close();
    m_port.reset();
    m_portOpen = 0;
    // text as the system gives it
    WriteLog(kLogInfo, "CPTZKeyboardCtrl::CloseCom exit close COM!");
    return 1;
}

int CPTZKeyboardCtrl::OpenCom(const KbParams& p)
{
    if (m_portOpen.load())
        return 1;
    m_portOpen = 0;
    const std::string path = KbPortPath(p.COMPort);
    if (path.empty()) {
        QLOG_REPEATED("kb-port-range", kLogError, "COM%d is outside 1..255, no port opened!", p.COMPort);
        return 0;
    }
    // A "COMn" link names the device; the port locks the device itself.
    QFileInfo info(QString::fromStdString(path));
    const QString device = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    auto port = std::make_unique<QSerialPort>();
    port->setPortName(device);
    if (!port->open(QIODevice::ReadOnly)) {
        // Retried every 10 s: said once a minute at most.
        QLOG_REPEATED("kb-open", kLogError, "COM%d (%s) cannot be opened: %s", p.COMPort,
                      device.toLocal8Bit().constData(), port->errorString().toLocal8Bit().constData());
        return 0;
    }

    static const QSerialPort::Parity kParity[] = {QSerialPort::NoParity, QSerialPort::OddParity,
                                                  QSerialPort::EvenParity, QSerialPort::MarkParity,
                                                  QSerialPort::SpaceParity};
    // The operator's choice: XON/XOFF would take the keyboard's 0x11 and 0x13
    // bytes (addresses, commands, checksums) off the line.
    static const QSerialPort::FlowControl kFlow[] = {QSerialPort::NoFlowControl, QSerialPort::HardwareControl,
                                                     QSerialPort::SoftwareControl};
    QSerialPort::StopBits stop = p.StopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop;
    if (p.StopBits == 1) {
        // The line driver here has no one and a half stop bits.
        QLOG_REPEATED("kb-stop-15", kLogInfo, "1.5 stop bits not available here, using 2!");
        stop = QSerialPort::TwoStop;
    }
    const char* failed = nullptr;
    if (p.BandRate <= 0 || !port->setBaudRate(p.BandRate))
        failed = "baud rate";
    else if (p.DataBits < 5 || p.DataBits > 8 || !port->setDataBits(static_cast<QSerialPort::DataBits>(p.DataBits)))
        failed = "data bits";
    else if (!port->setStopBits(stop))
        failed = "stop bits";
    else if (!port->setFlowControl(kFlow[p.FlowControl >= 0 && p.FlowControl <= 2 ? p.FlowControl : 0]))
        failed = "flow control";
    // Some lines (pseudo-terminals of some kernels) take no parity at all;
    // the keyboard is still read there, and the log says so.
    if (!failed && !port->setParity(kParity[p.Parity >= 0 && p.Parity <= 4 ? p.Parity : 0]))
        QLOG_REPEATED("kb-parity", kLogError, "COM%d %s takes no parity (%s), read without it!",
                      p.COMPort, device.toLocal8Bit().constData(), port->errorString().toLocal8Bit().constData());
    if (failed) {
        // text as the system gives it
        WriteLog(kLogError, "CPTZKeyboardCtrl::OpenCom SetCommState  COM error!");
        QLOG_REPEATED("kb-setcomm", kLogError, "COM%d %s: %s refused (%s)", p.COMPort,
                      device.toLocal8Bit().constData(), failed, port->errorString().toLocal8Bit().constData());
        port->close();
        return 0;
    }
    // What the line queued while the port was closed was typed while the
    // keyboard was off: it is not sent to a camera now.
    port->clear(QSerialPort::Input);
    // The parity refusal must not read as a line error later.
    port->clearError();
    m_port = std::move(port);
    m_portOpen = 1;
    QLOG(kLogInfo, "COM%d open on %s", p.COMPort, device.toLocal8Bit().constData());
    return 1;
}

int CPTZKeyboardCtrl::ReadCom(std::uint8_t* buffer, int size)
{
    if (!m_port || !m_portOpen.load())
        return 0;
    const int fd = int(m_port->handle());
    std::memset(buffer, 0, std::size_t(size));
    // Waits on the line itself so that a hang-up or a line error shows at
    // once, and in slices so that a stop is seen within 100 ms.
    auto lineWait = [&](int ms) -> int {
        if (m_port->bytesAvailable() > 0)
            return 1;
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, ms);
        if (r < 0)
            return errno == EINTR ? 0 : -1;
        if (r == 0)
            return 0;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
            return -1;
        // Moves what the line holds into the port's buffer.
        m_port->waitForReadyRead(0);
        if (m_port->error() != QSerialPort::NoError && m_port->error() != QSerialPort::TimeoutError)
            return -1;
        return m_port->bytesAvailable() > 0 ? 1 : 0;
    };
    for (;;) {
        if (GetRunState() == -1)
            return 0;
        const int w = lineWait(100);
        if (w < 0)
            return -1;
        if (w > 0)
            break;
    }
    int got = 0;
    while (got < size) {
        got += int(m_port->read(reinterpret_cast<char*>(buffer) + got, size - got));
        if (got >= size)
            break;
        // The block ends 10 ms after its last byte.
        const int w = lineWait(10);
        if (w <= 0)
            break;
    }
    return got;
}

bool CPTZKeyboardCtrl::WaitOrStop(int ms)
{
    for (int waited = 0; waited < ms; waited += 100) {
        if (GetRunState() == -1)
            return true;
        QThread::msleep(std::min(100, ms - waited));
    }
    return GetRunState() == -1;
}

void CPTZKeyboardCtrl::KCHandleProc(KbParams params)
{
    // text as the system gives it
    WriteLog(kLogInfo, "CPTZKeyboardCtrl::KCHandleProc BeginThread for m_nRunning=1.");
    bool afterError = false;
    for (;;) {
        const int state = GetRunState();
        if (state == -1)
            break;
        if (state == 0) {
            WaitOrStop(500);
            continue;
        }
        if (params.Switch == 0) {
            WaitOrStop(1000);
            continue;
        }
        // After a line error the port is reopened only through the wait, so
        // a lasting fault (adapter unplugged) does not spin.
        if (afterError || !OpenCom(params)) {
            afterError = false;
            WaitOrStop(10000);
            continue;
        }
        if (!m_queue.empty()) {
            const _KB_DATA piece = m_queue.front();
            m_queue.pop_front();
            m_sink(piece.text);
            m_nPending -= piece.length;
        }
        if (m_nPending >= 1)
            continue;
        if (GetRunState() == -1)
            break;
        m_nPending = ReadCom(m_buffer, kKbReadSize);
        if (m_nPending < 0) {
            if (!m_bLineErrorLogged)
                QLOG(kLogError, "COM%d line error (%s), closing it, retry in 10 s!",
                     params.COMPort, m_port ? m_port->errorString().toLocal8Bit().constData() : "");
            m_bLineErrorLogged = true;
            m_nPending = 0;
            CloseComOnReader();
            afterError = true;
            continue;
        }
        if (m_nPending >= 1) {
            m_bLineErrorLogged = false;
            for (const _KB_DATA& piece : CutKeyboardBlock(m_buffer, m_nPending))
                m_queue.push_back(piece);
        }
    }
    if (m_portOpen.load())
        CloseComOnReader();
    m_port.reset();
    // text as the system gives it
    WriteLog(kLogInfo, "CPTZKeyboardCtrl::KCHandleProc CloseThread for m_nRunning=-1.");
}
