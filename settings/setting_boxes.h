// Check boxes and radio buttons of the settings pages that take a click
// anywhere in their rectangle, as the pages' boxes always did, not only on
// the mark and its text.
#pragma once

#include <QCheckBox>
#include <QRadioButton>

class CSettingCheckBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

class CSettingRadioButton : public QRadioButton {
public:
    using QRadioButton::QRadioButton;

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};
