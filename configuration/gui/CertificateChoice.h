// The rule editor's choice of recipients: the crypto context of the rule's CS profile around
// the chooser in recipients mode.
#pragma once

#include <string>
#include <vector>

#include "configuration/core/ConfigModel.h"

class QWidget;

namespace daskel::configuration::gui {

// True on OK, with the chosen subjects in recipients; false when the context could not be
// opened, a step was declined or the chooser was cancelled (recipients unchanged).
bool ChooseRecipients(QWidget* owner, const ProfileSettings& profile, size_t csProfileIndex,
                      std::vector<std::string>& recipients);

}  // namespace daskel::configuration::gui
