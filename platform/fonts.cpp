/*
 * Maps Windows face names to Qt family lists and sets the application's default font.
 */
#include "platform/fonts.h"

#include <QApplication>
#include <QFontDatabase>

namespace qelm {

QStringList SkinFontFamilies(const QString& face)
{
    static const struct {
        const char* windows;
        const char* metricTwin;
    } kTwins[] = {
        {"Arial", "Liberation Sans"},
        {"Times New Roman", "Liberation Serif"},
        {"Courier New", "Liberation Mono"},
    };
    for (const auto& t : kTwins) {
        // Case is ignored, so "ARIAL" also finds its twin.
        if (face.compare(QLatin1String(t.windows), Qt::CaseInsensitive) != 0)
            continue;
        const QString twin = QString::fromLatin1(t.metricTwin);
        if (QFontDatabase::hasFamily(twin))
            return {twin, face};
        // No other row has this name; without the twin installed, the face goes out alone.
        break;
    }
    return {face};
}

void SetSkinFontFace(QFont& f, const QString& face)
{
    f.setFamilies(SkinFontFamilies(face));
}

void UseUiFont()
{
    // Starting from the current font keeps its size and weight.
    QFont f = QApplication::font();
    f.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("WenQuanYi Micro Hei")});
    QApplication::setFont(f);
}

} // namespace qelm
