// What Qt itself puts on screen, in the program's edition: the texts of its standard buttons
// above all, which the programs' questions name ("Press 'Yes' ..." is "Нажмите 'Да' ...").
#pragma once

namespace daskel::platform {

// Qt's texts follow the edition from then on: in the Russian edition the standard buttons'
// Russian texts, and Qt's own Russian translation for the rest when the system has it
// installed; in the English edition Qt's own. Called once the application object exists
// (again, it does nothing); lasts as long as that does.
void InstallEditionTranslations();

}  // namespace daskel::platform
