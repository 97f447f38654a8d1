/*
 * Builds the failure reports for keys of the configuration store. Both ReportKeyFailure forms end
 * in the one taking a format text, which picks the detail, closes the key and shows the box.
 */
#include "configuration/core/KeyReports.h"

#include "configuration/core/ConfigTexts.h"
#include "handler/config/ConfigRegistry.h"
#include "handler/config/ConfigSchema.h"

namespace daskel::configuration {

handler::ReportingProgram ConfigurationReporting() {
    return {.title = Text(TextId::ProgramTitle), .eventLog = false, .detailOnItsOwnLine = false};
}

bool ReportKeyFailure(WindowHandle owner, uint32_t code, std::string_view actionFormat,
                      std::string_view keyPath, const std::string& guidance) {
    // Why the store refused (its owner, its mode) when the code alone does not say it.
    const std::string why = handler::ConfigStoreErrorDetail();
    // The refusal detail is already copied into why, so the key can be closed before the report is
    // made.
    handler::CloseConfigKey();
    handler::ReportError(owner, nullptr, handler::REPORT_BOX, code, actionFormat, std::nullopt,
                         DetailLine(why.empty() ? guidance : why),
                         {handler::schema::FullKeyPath(keyPath)});
    return false;
}

// ConfigurationReporting turns detailOnItsOwnLine off, so the line break has to travel inside the
// detail.
std::string DetailLine(const std::string& detail) {
    return detail.empty() ? std::string() : "\r\n" + detail;
}

bool ReportKeyFailure(WindowHandle owner, uint32_t code, handler::MessageId action,
                      std::string_view keyPath, const std::string& guidance) {
    return ReportKeyFailure(owner, code, handler::Msg(action), keyPath, guidance);
}

}  // namespace daskel::configuration
