// Driving the configuration program's dialogs without a person: every dialog that would run
// modally is handed to the next step of a script, every file picker answers from a list, and
// boxes are recorded (see TestSinks.h).
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <deque>
#include <functional>
#include <string>
#include <typeinfo>

#include "configuration/gui/GuiSupport.h"
#include "handler/log/ErrorReport.h"
#include "tests/configuration/support/ConfigTestSupport.h"

namespace daskel::configuration::testing {

// Each dialog run modally goes to the next step; a step returns the dialog's result.
class ScriptedDialogs : public gui::DialogRunner {
  public:
    using Step = std::function<int(QDialog&)>;
    ScriptedDialogs() { gui::SetDialogRunner(this); }
    ~ScriptedDialogs() override {
        gui::SetDialogRunner(nullptr);
        EXPECT_TRUE(steps_.empty()) << steps_.size() << " dialog step(s) never came";
    }
    ScriptedDialogs(const ScriptedDialogs&) = delete;
    ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

    // The next dialog must be a D; the step drives it.
    template <typename D>
    void Expect(std::function<int(D&)> step) {
        steps_.push_back([step](QDialog& dialog) {
            auto* typed = qobject_cast<D*>(&dialog);
            if (typed == nullptr) {
                ADD_FAILURE() << "expected a " << D::staticMetaObject.className() << ", got a "
                              << dialog.metaObject()->className();
                return int(QDialog::Rejected);
            }
            return step(*typed);
        });
    }
    int Run(QDialog& dialog) override {
        ++runs;
        if (steps_.empty()) {
            ADD_FAILURE() << "unexpected dialog " << dialog.metaObject()->className();
            return QDialog::Rejected;
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        return step(dialog);
    }
    int runs = 0;

  private:
    std::deque<Step> steps_;
};

// The pickers answer from queues; an empty answer is a cancelled picker.
class ScriptedFiles : public gui::FileChooser {
  public:
    ScriptedFiles() { gui::SetFileChooser(this); }
    ~ScriptedFiles() override { gui::SetFileChooser(nullptr); }
    ScriptedFiles(const ScriptedFiles&) = delete;
    ScriptedFiles& operator=(const ScriptedFiles&) = delete;

    std::deque<QString> answers;
    QStringList filters;
    QStringList initialNames;

    QString SaveFileName(QWidget*, const QString& initialName, const QString& filter,
                         const QString&) override {
        return Next(initialName, filter);
    }
    QString OpenFileName(QWidget*, const QString& initialName, const QString& filter,
                         const QString&) override {
        return Next(initialName, filter);
    }
    QString ExistingFolder(QWidget*) override { return Next({}, {}); }

  private:
    QString Next(const QString& initialName, const QString& filter) {
        initialNames << initialName;
        filters << filter;
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected file picker";
            return {};
        }
        QString answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

template <typename W>
W* Child(const QObject& parent, const char* name) {
    W* child = parent.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// Types text as a user does (the edit's textEdited signal fires).
inline void Type(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    edit->insert(text);
}

inline void ClickButton(QDialogButtonBox* box, QDialogButtonBox::StandardButton which) {
    box->button(which)->click();
}

// The store and recorded boxes of the GUI tests.
class GuiTest : public ConfigStoreTest {
  protected:
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& box : boxes.Boxes()) {
            texts.push_back(box.text);
        }
        return texts;
    }
    // The text of the last box, "" when none came.
    std::string LastBox() const {
        const auto all = boxes.Boxes();
        return all.empty() ? std::string() : all.back().text;
    }
};

}  // namespace daskel::configuration::testing
