#include "handler/app/CommandLine.h"

#include <charconv>

#include "handler/log/Messages.h"

namespace daskel::handler::app {

std::string UnescapeProfileName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char byte = 0;
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
            std::from_chars(name.data() + i + 2, name.data() + i + 4, byte, 16).ptr ==
                name.data() + i + 4) {
            out += static_cast<char>(byte);
            i += 3;
            continue;
        }
        out += name[i];
    }
    return out;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    const auto refuse = [&line](const std::string& why) {
        line.action = CommandLine::Action::Refuse;
        line.refusal = why;
        return line;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (arg == "--version") {
            line.action = CommandLine::Action::Version;
            return line;
        }
        std::string name;
        if (arg == "--profile") {
            if (i + 1 >= args.size()) {
                return refuse(Msg(MessageId::ProfileNeedsName));
            }
            name = args[++i];
        } else if (arg.rfind("--profile=", 0) == 0) {
            name = arg.substr(10);
        } else {
            return refuse(FillPlaceholders(Msg(MessageId::UnknownArgument), {arg}));
        }
        if (name.empty()) {
            return refuse(Msg(MessageId::ProfileNeedsName));
        }
        if (!line.profile.empty()) {
            return refuse(Msg(MessageId::OneProfileOnly));
        }
        line.profile = UnescapeProfileName(name);
    }
    return line;
}

bool AsksForHelpOrVersion(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h" || args[i] == "--version") {
            return true;
        }
        if (args[i] == "--profile") {
            ++i;  // what follows is a name, whatever it looks like
        }
    }
    return false;
}

std::string UsageText(platform::Edition edition) {
    if (edition == platform::Edition::Russian) {
        return "Использование: daskel-handler [--profile ИМЯ]\n"
               "Выполняет правила одного профиля по циклу до остановки (пункт \"Выход\" меню\n"
               "значка, SIGTERM, SIGINT или SIGHUP; текущий файл сначала дорабатывается).\n"
               "\n"
               "  --profile ИМЯ   запустить профиль ИМЯ без выбора профиля; без экрана так\n"
               "                  запускается один из нескольких профилей; \\xNN в ИМЕНИ -\n"
               "                  байт NN (так systemd передаёт имя экземпляра, %i)\n"
               "  --help          показать эту справку и выйти\n"
               "  --version       показать версию и выйти\n"
               "\n"
               "Если в настройках один профиль, он запускается сразу; если их несколько,\n"
               "программа спрашивает, какой (на экране). Без DISPLAY и WAYLAND_DISPLAY она\n"
               "работает без окон. Хранилище настроек - $DASKEL_REGISTRY, иначе\n"
               "${XDG_CONFIG_HOME:-~/.config}/daskel/registry.db; при запуске программа\n"
               "сообщает в стандартный поток ошибок, какое хранилище, профиль и каталог\n"
               "журналов она использует. DASKEL_EDITION=en|ru выбирает редакцию.\n";
    }
    return "Usage: daskel-handler [--profile NAME]\n"
           "Runs one profile's rules in a timed cycle until stopped (tray menu Exit, SIGTERM,\n"
           "SIGINT or SIGHUP; the current file is finished first).\n"
           "\n"
           "  --profile NAME  start the profile NAME without the profile chooser; without a\n"
           "                  display this is how one of several profiles is started; a\n"
           "                  \\xNN in NAME is the byte NN (as systemd passes an instance, %i)\n"
           "  --help          show this text and exit\n"
           "  --version       show the version and exit\n"
           "\n"
           "With one profile in the configuration it starts at once; with several it asks\n"
           "which one (with a display). Without DISPLAY or WAYLAND_DISPLAY it runs headless.\n"
           "The configuration store is $DASKEL_REGISTRY, else\n"
           "${XDG_CONFIG_HOME:-~/.config}/daskel/registry.db; at start the handler tells on\n"
           "standard error which store, profile and log folder it uses. DASKEL_EDITION=en|ru\n"
           "chooses the edition.\n";
}

}  // namespace daskel::handler::app
