#include "handler/app/AppTexts.h"

#include <array>
#include <cstdio>

#include "handler/log/Messages.h"

namespace daskel::handler::app {

namespace {

struct Entry {
    AppText id;
    const char* english;
    const char* russian;
};

constexpr std::array kTexts{
    Entry{AppText::NoDisplayForChoice,
          "No display to choose a profile on. Profiles: %s. Handler shut down",
          "Нет дисплея для выбора профиля. Профили: %s. Остановка обработчика"},
    Entry{AppText::StartWorker, "Start handler thread", "Запуск потока обработчика"},
};

}  // namespace

const char* Text(AppText id, platform::Edition edition) {
    for (const Entry& e : kTexts) {
        if (e.id == id) {
            return edition == platform::Edition::Russian ? e.russian : e.english;
        }
    }
    return "";
}

std::string VersionText(platform::Edition edition) {
    // Built in two steps: the program part, then the build numbers.
    const std::string program = " (x64)";
    const std::string head =
        FillPlaceholders(MessageText(MessageId::VersionFormat, edition), &program, 1);
    const std::string numbers[] = {head, "453", "0"};
    return FillPlaceholders("%s.0%s.%s", numbers, 3);
}

}  // namespace daskel::handler::app
