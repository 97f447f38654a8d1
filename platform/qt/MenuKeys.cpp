#include "platform/qt/MenuKeys.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QWidget>
#include <set>

namespace daskel::platform {

namespace {

// The actions with texts of one menu or menu bar, in their order.
QList<QAction*> Labelled(const QList<QAction*>& actions) {
    QList<QAction*> labelled;
    for (QAction* action : actions) {
        if (!action->isSeparator() && !action->text().isEmpty()) {
            labelled << action;
        }
    }
    return labelled;
}

void SetMnemonics(const QList<QAction*>& actions) {
    QStringList labels;
    for (const QAction* action : actions) {
        labels << action->text();
    }
    const QStringList marked = WithMnemonics(labels);
    for (qsizetype i = 0; i < actions.size(); ++i) {
        actions[i]->setText(marked[i]);
    }
}

}  // namespace

QStringList WithMnemonics(const QStringList& labels) {
    std::set<QString> taken;
    QStringList marked;
    for (const QString& label : labels) {
        const auto usable = [&](qsizetype at) {
            const QChar c = label[at];
            return c.isLetterOrNumber() && !taken.count(QString(c).toCaseFolded());
        };
        qsizetype chosen = -1;
        for (qsizetype at = 0; at < label.size() && chosen < 0; ++at) {
            const bool wordStart = at == 0 || !label[at - 1].isLetterOrNumber();
            if (wordStart && usable(at)) {
                chosen = at;
            }
        }
        for (qsizetype at = 0; at < label.size() && chosen < 0; ++at) {
            if (usable(at)) {
                chosen = at;
            }
        }
        QString text;
        for (qsizetype at = 0; at < label.size(); ++at) {
            if (at == chosen) {
                text += QLatin1Char('&');
                taken.insert(QString(label[at]).toCaseFolded());
            }
            text += label[at];
            if (label[at] == QLatin1Char('&')) {
                text += QLatin1Char('&');
            }
        }
        marked << text;
    }
    return marked;
}

void SetMenuKeys(QWidget& window, QMenuBar& menuBar) {
    const QList<QAction*> menus = Labelled(menuBar.actions());
    SetMnemonics(menus);
    for (QAction* menu : menus) {
        if (menu->menu() != nullptr) {
            SetMnemonics(Labelled(menu->menu()->actions()));
        }
    }
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), &window);
    QObject::connect(f10, &QShortcut::activated, &menuBar, [&menuBar] {
        for (QAction* menu : menuBar.actions()) {
            if (menu->isVisible() && menu->isEnabled() && menu->menu() != nullptr) {
                menuBar.setFocus(Qt::MenuBarFocusReason);
                menuBar.setActiveAction(menu);
                return;
            }
        }
    });
}

}  // namespace daskel::platform
