#include "app/ui/design_fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace tessaro {

void InstallDesignFontSubstitutes()
{
    // Tahoma is narrow, Verdana wide: the condensed and normal DejaVu cuts come
    // closest in width, so the texts still fit their designed boxes.
    struct Substitute {
        const char* family;
        QStringList standIns;
    };
    const Substitute substitutes[] = {
        {"Tahoma", {"DejaVu Sans Condensed", "Liberation Sans", "DejaVu Sans"}},
        {"Verdana", {"DejaVu Sans", "Liberation Sans"}},
        {"MS Sans Serif", {"Microsoft Sans Serif", "Liberation Sans", "DejaVu Sans"}},
    };
    for (const Substitute& s : substitutes) {
        const QString family = QString::fromLatin1(s.family);
        if (!QFontDatabase::hasFamily(family) && QFont::substitutes(family).isEmpty())
            QFont::insertSubstitutions(family, s.standIns);
    }
}

QFont DesignFont(const QString& family)
{
    QFont font(family);
    font.setPixelSize(kDesignFontPixelSize);
    font.setBold(true);
    return font;
}

QFont WindowDesignFont()
{
    QFont font(QString::fromLatin1(design::kWindowFontFamily));
    font.setPixelSize(kDesignFontPixelSize);
    font.setBold(false);
    return font;
}

} // namespace tessaro
