#include "platform/qt/EditionTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstring>

#include "platform/Text.h"

namespace daskel::platform {

namespace {

struct ButtonText {
    const char* context;
    const char* english;
    const char* russian;
};

// Qt's texts of its standard buttons (in the contexts of the themes that make them) and of
// the message box's own buttons. "OK" stays as it is in both editions.
constexpr ButtonText kButtonTexts[] = {
    {"QPlatformTheme", "OK", "OK"},
    {"QPlatformTheme", "Save", "Сохранить"},
    {"QPlatformTheme", "Save All", "Сохранить все"},
    {"QPlatformTheme", "Open", "Открыть"},
    {"QPlatformTheme", "&Yes", "&Да"},
    {"QPlatformTheme", "Yes to &All", "Да для &всех"},
    {"QPlatformTheme", "&No", "&Нет"},
    {"QPlatformTheme", "N&o to All", "Н&ет для всех"},
    {"QPlatformTheme", "Abort", "Прервать"},
    {"QPlatformTheme", "Retry", "Повторить"},
    {"QPlatformTheme", "Ignore", "Пропустить"},
    {"QPlatformTheme", "Close", "Закрыть"},
    {"QPlatformTheme", "Cancel", "Отмена"},
    {"QPlatformTheme", "Discard", "Отклонить"},
    {"QPlatformTheme", "Help", "Справка"},
    {"QPlatformTheme", "Apply", "Применить"},
    {"QPlatformTheme", "Reset", "Сбросить"},
    {"QPlatformTheme", "Restore Defaults", "По умолчанию"},
    {"QGnomeTheme", "&OK", "&OK"},
    {"QGnomeTheme", "&Save", "&Сохранить"},
    {"QGnomeTheme", "&Cancel", "От&мена"},
    {"QGnomeTheme", "&Close", "&Закрыть"},
    {"QGnomeTheme", "Close without Saving", "Закрыть без сохранения"},
    {"QMessageBox", "Show Details...", "Показать подробности..."},
    {"QMessageBox", "Hide Details...", "Скрыть подробности..."},
};

// Qt's texts in the edition of the moment: the buttons' from the table above, the rest from
// Qt's own translation where the system has it.
class EditionTranslator : public QTranslator {
  public:
    explicit EditionTranslator(QObject* parent) : QTranslator(parent) {
        hasQt_ = qt_.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                          QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    }

    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override {
        if (CurrentEdition() != Edition::Russian || context == nullptr || sourceText == nullptr) {
            return {};
        }
        for (const ButtonText& text : kButtonTexts) {
            if (std::strcmp(text.context, context) == 0 &&
                std::strcmp(text.english, sourceText) == 0) {
                return QString::fromUtf8(text.russian);
            }
        }
        return hasQt_ ? qt_.translate(context, sourceText, disambiguation, n) : QString();
    }
    bool isEmpty() const override { return false; }

  private:
    QTranslator qt_;
    bool hasQt_ = false;
};

}  // namespace

void InstallEditionTranslations() {
    static EditionTranslator* installed = nullptr;
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || installed != nullptr) {
        return;
    }
    installed = new EditionTranslator(application);
    QObject::connect(installed, &QObject::destroyed, [] { installed = nullptr; });
    QCoreApplication::installTranslator(installed);
}

}  // namespace daskel::platform
