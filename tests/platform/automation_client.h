// A test's own automation endpoint and a client of it: the endpoint listens
// on a socket of the test's folder, and Request sends one request and
// returns its answer, with the UI thread's events run meanwhile.
#pragma once

#include "platform/automation.h"
#include "tests/support/wait_for.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

namespace qelmtest {

class AutomationClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("auto.sock");
        setenv("QELM2_AUTOMATION", path.toUtf8().constData(), 1);
        qelm::StartAutomationFromEnvironment();
        socket.connectToServer(path);
        ASSERT_TRUE(WaitFor([this] { return socket.state() == QLocalSocket::ConnectedState; }, kStateWaitMs));
    }
    void TearDown() override
    {
        socket.disconnectFromServer();
        qelm::StopAutomation();
        unsetenv("QELM2_AUTOMATION");
    }
    QJsonObject Request(const QJsonObject& req)
    {
        socket.write(QJsonDocument(req).toJson(QJsonDocument::Compact) + "\n");
        QByteArray line;
        WaitFor(
            [&] {
                line += socket.readAll();
                return line.contains('\n');
            },
            kStateWaitMs);
        QJsonObject answer = QJsonDocument::fromJson(line.left(line.indexOf('\n'))).object();
        for (int i = 0; i < 5; ++i) // the change itself runs after the answer
            QApplication::processEvents();
        return answer;
    }

    QTemporaryDir dir;
    QString path;
    QLocalSocket socket;
};

} // namespace qelmtest
