// The width a control needs for its text: at that width the text is drawn
// whole on one line, also where its glyphs add up to a fraction of a pixel.
#include "platform/wnd.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

// Lines the painter breaks the text into, word-wrapped in that width.
int WrappedLines(const QFont& font, const QString& text, int width)
{
    QImage img(400, 200, QImage::Format_ARGB32);
    QPainter p(&img);
    p.setFont(font);
    QRect used;
    p.drawText(QRect(0, 0, width, 200), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text, &used);
    return (used.height() + QFontMetrics(font).height() / 2) / QFontMetrics(font).height();
}

TEST(TextWidthNeeded, ALabelAtItsNeededWidthShowsItsTextOnOneLine)
{
    QLabel label;
    for (const char* text : {"Device Name", "Red: Alarm Record", "Start Time", "Double click record to replay",
                             "Gateway Address", "设备名称", "Select Query Date"}) {
        SCOPED_TRACE(text);
        label.setText(QString::fromUtf8(text));
        const int need = qelm::TextWidthNeeded(&label);
        EXPECT_GE(need, QFontMetricsF(label.font()).horizontalAdvance(label.text()));
        EXPECT_EQ(WrappedLines(label.font(), label.text(), need), 1);
    }
}

TEST(TextWidthNeeded, OtherTextsAndControls)
{
    QLabel label(QStringLiteral("Search Camera"));
    QPushButton button(QStringLiteral("Search Camera"));
    QCheckBox check(QStringLiteral("Search Camera"));
    // Another text in the same control is measured as that control shows it.
    label.setText(QStringLiteral("Begin to search"));
    const int longer = qelm::TextWidthNeeded(&label);
    label.setText(QStringLiteral("Search Camera"));
    EXPECT_EQ(qelm::TextWidthNeeded(&label, QStringLiteral("Begin to search")), longer);
    // A button keeps room beside its caption, a check box for its box.
    EXPECT_GT(qelm::TextWidthNeeded(&button), qelm::TextWidthNeeded(&label));
    EXPECT_GT(qelm::TextWidthNeeded(&check), qelm::TextWidthNeeded(&label));
    EXPECT_EQ(qelm::TextWidthNeeded(&label, QString()), 0);
    QWidget plain;
    EXPECT_EQ(qelm::TextWidthNeeded(&plain), 0);
}

} // namespace
