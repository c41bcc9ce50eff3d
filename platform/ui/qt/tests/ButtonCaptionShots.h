// A screenshot check of a window's push buttons (Qt view, offscreen): every shown button's
// caption is drawn whole inside it, and no two buttons overlap or leave the window.
//
// Each button is grabbed as the window shows it and once more with its caption blanked (on the
// widget only, so nothing is laid out anew). The pixels that differ are the caption's ink; a
// caption that does not fit is cut at the button's contents rectangle, so its ink reaches that
// rectangle's edge, while a fitting caption keeps clear of it.
#pragma once

#include <QImage>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <string>
#include <vector>

namespace dcs::ui::qt::shots
{

// The caption's ink: for each column of the button, whether any pixel differs from the blank.
inline std::vector<bool> CaptionInkColumns(QPushButton& button)
{
    const QImage shown = button.grab().toImage();
    const QString caption = button.text();
    button.setText(QString());
    const QImage blank = button.grab().toImage();
    button.setText(caption);
    std::vector<bool> ink(static_cast<size_t>(shown.width()), false);
    for (int y = 0; y < shown.height() && y < blank.height(); ++y)
        for (int x = 0; x < shown.width() && x < blank.width(); ++x)
            if (shown.pixel(x, y) != blank.pixel(x, y)) ink[static_cast<size_t>(x)] = true;
    return ink;
}

// The faults of the window's shown buttons, one line each ("" none): a cut caption, a button
// over another, a button outside the window.
inline std::vector<std::string> ButtonCaptionFaults(QWidget& window)
{
    std::vector<std::string> faults;
    std::vector<QPushButton*> shown;
    for (QPushButton* b : window.findChildren<QPushButton*>())
        if (b->isVisibleTo(&window) && !b->text().isEmpty()) shown.push_back(b);
    const QRect inside(QPoint(0, 0), window.size());
    for (QPushButton* b : shown) {
        const std::string name = b->text().toStdString();
        if (!inside.contains(b->geometry())) faults.push_back("outside the window: " + name);
        for (QPushButton* other : shown)
            if (other != b && other->geometry().intersects(b->geometry()))
                faults.push_back("overlaps " + other->text().toStdString() + ": " + name);

        QStyleOptionButton opt;
        opt.initFrom(b);
        if (b->isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
        if (b->autoDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
        const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
        const std::vector<bool> ink = CaptionInkColumns(*b);
        bool any = false, cut = false;
        for (int x = 0; x < static_cast<int>(ink.size()); ++x) {
            if (!ink[static_cast<size_t>(x)]) continue;
            any = true;
            // The two columns just inside each edge of the contents stay clear of a whole caption.
            if (x <= contents.left() + 1 || x >= contents.right() - 1) cut = true;
        }
        if (!any) faults.push_back("caption not drawn: " + name);
        if (cut) faults.push_back("caption cut: " + name);
    }
    return faults;
}

} // namespace dcs::ui::qt::shots
