// Boxes on the screen: answers map back to the programs' numbers, outside text stays plain,
// and a box asked for from another thread is shown on the GUI thread and holds that thread.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <thread>

#include "AppTestSupport.h"
#include "handler/app/QtMessageBoxSink.h"

namespace daskel::handler::app::testing {
namespace {

// Presses the button of the next box that appears and remembers what the box showed.
struct BoxPresser {
    explicit BoxPresser(QMessageBox::StandardButton b) : button(b) {}

    QMessageBox::StandardButton button;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::WindowModality modality = Qt::NonModal;
    bool onGuiThread = false;

    void Arm() {
        QTimer::singleShot(20, [this] { Press(); });
    }
    void Press() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            Arm();
            return;
        }
        text = box->text();
        format = box->textFormat();
        icon = box->icon();
        modality = box->windowModality();
        onGuiThread = box->thread() == QApplication::instance()->thread();
        box->button(button)->click();
    }
};

struct AnswerCase {
    uint32_t type;
    QMessageBox::StandardButton press;
    int answer;
};

TEST(QtMessageBoxSinkTest, AnswersAreTheProgramsNumbers) {
    const AnswerCase cases[] = {
        {MB_OK | MB_ICONERROR, QMessageBox::Ok, IDOK},
        {MB_YESNOCANCEL | MB_ICONQUESTION, QMessageBox::Yes, IDYES},
        {MB_YESNOCANCEL | MB_ICONQUESTION, QMessageBox::No, IDNO},
        {MB_YESNOCANCEL | MB_ICONQUESTION, QMessageBox::Cancel, IDCANCEL},
        {MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Cancel, IDCANCEL},
    };
    QtMessageBoxSink sink;
    for (const AnswerCase& c : cases) {
        BoxPresser presser{c.press};
        presser.Arm();
        EXPECT_EQ(sink.Show(nullptr, "text", "daskel-handler", c.type), c.answer);
    }
}

TEST(QtMessageBoxSinkTest, OutsideTextIsShownAsPlainText) {
    QtMessageBoxSink sink;
    BoxPresser presser{QMessageBox::Ok};
    presser.Arm();
    sink.Show(nullptr, "Create file <b>/tmp/x</b>.\r\nError 0x5", "daskel-handler",
              MB_ICONERROR | MB_SYSTEMMODAL);
    EXPECT_EQ(presser.format, Qt::PlainText);
    EXPECT_EQ(presser.text, QStringLiteral("Create file <b>/tmp/x</b>.\nError 0x5"));
    EXPECT_EQ(presser.icon, QMessageBox::Critical);
    EXPECT_EQ(presser.modality, Qt::ApplicationModal);
}

TEST(QtMessageBoxSinkTest, WorkerBoxesAreShownOnTheGuiThreadAndHoldTheWorker) {
    QtMessageBoxSink sink;
    BoxPresser presser{QMessageBox::No};
    presser.Arm();
    std::atomic<int> answer{0};
    std::thread worker([&] {
        answer = sink.Show(nullptr, "from the worker", "daskel-handler",
                           MB_YESNOCANCEL | MB_ICONQUESTION);
    });
    ASSERT_TRUE(WaitUntil([&] { return answer.load() != 0; }));
    worker.join();
    EXPECT_EQ(answer, IDNO);
    EXPECT_TRUE(presser.onGuiThread);
    EXPECT_EQ(presser.text, QStringLiteral("from the worker"));
}

}  // namespace
}  // namespace daskel::handler::app::testing
