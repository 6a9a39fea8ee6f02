// The toolkit's own texts follow the UI language: a system message box in
// Chinese carries Chinese buttons, in English English ones.
#include "platform/msgbox.h"
#include "res/strings.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <set>

namespace {

// Shows an OK/Cancel system box, reads its button texts once it is up and
// answers Cancel.
std::set<QString> ButtonTextsOfASystemBox()
{
    std::set<QString> texts;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box)
            return;
        const auto buttons = box->findChildren<QPushButton*>();
        if (buttons.isEmpty())
            return;
        poll.stop();
        for (QPushButton* b : buttons)
            texts.insert(b->text());
        buttons.back()->click();
    });
    poll.start(10);
    MessageBoxA(nullptr, "text", "caption", MB_OKCANCEL);
    return texts;
}

TEST(ToolkitLanguage, SystemBoxButtonsSpeakTheUiLanguage)
{
    const struct {
        int languageIndex;
        std::set<QString> buttons;
    } cases[] = {
        {0, {QStringLiteral("确定"), QStringLiteral("取消")}},
        {1, {QStringLiteral("OK"), QStringLiteral("Cancel")}},
        {0, {QStringLiteral("确定"), QStringLiteral("取消")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.languageIndex);
        ASSERT_TRUE(InstallToolkitTranslation(c.languageIndex));
        EXPECT_EQ(ButtonTextsOfASystemBox(), c.buttons);
    }
    InstallToolkitTranslation(1);
}

} // namespace
