// The keyboard's way into a window's menus, as a desktop program offers it: every menu and
// menu item has a mnemonic (Alt and the underlined letter), and F10 opens the menu bar.
#pragma once

#include <QString>
#include <QStringList>

class QMenuBar;
class QWidget;

namespace daskel::platform {

// The labels with a mnemonic each ('&' before it): the first letter or digit of a word not yet
// taken (letter case ignored), else any letter or digit not yet taken, else none. A '&' of a
// label is kept as it stands ("&&"). The texts shown stay the labels.
QStringList WithMnemonics(const QStringList& labels);

// Gives the menu bar's menus and the items of each menu their mnemonics, and makes F10 in the
// window open the first menu. Called once the menus hold their texts.
void SetMenuKeys(QWidget& window, QMenuBar& menuBar);

}  // namespace daskel::platform
