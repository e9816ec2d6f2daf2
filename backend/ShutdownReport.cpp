/*
 * Loads the supervisor's report as a JSON object and words its values for display. A report that
 * can't be read or parsed ends as an empty optional, while a missing field in a loaded one becomes
 * a fixed text.
 */
#include "backend/ShutdownReport.h"

#include "base/FileText.h"
#include "base/Paths.h"

#include <cmath>
#include <cstdio>

std::string shutdownReportPath(const std::string& dataDir) { return joinPath(dataDir, kShutdownReportName); }

std::optional<nlohmann::json> readShutdownReport(const std::string& dataDir)
{
    auto text = readWholeFile(shutdownReportPath(dataDir));
    if (!text)
        return std::nullopt;
    return parseShutdownReport(*text);
}

std::optional<nlohmann::json> parseShutdownReport(const std::string& text)
{
    auto report = nlohmann::json::parse(text, nullptr, false);
    if (report.is_discarded() || !report.is_object())
        return std::nullopt;
    return report;
}

std::string reportExitCodeText(const nlohmann::json& report)
{
    auto code = report.find("backend_returncode");
    return code == report.end() ? std::string("unknown") : reportValueText(*code);
}

std::string reportSurvivorsText(const nlohmann::json& report)
{
    auto survivors = report.find("survivors");
    // Only the array's length is shown: [12, 40] gives "2".
    return survivors != report.end() && survivors->is_array() ? std::to_string(survivors->size()) : std::string("n/a");
}

std::string reportValueText(const nlohmann::json& value)
{
    if (value.is_number_float()) {
        double number = value.get<double>();
        // A whole number read as floating point (3.0) is still shown as 3.
        if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 1e15) {
            // Below 1e15 a whole number has at most 15 digits and a sign, so it fits.
            char text[32];
            std::snprintf(text, sizeof text, "%.0f", number);
            return text;
        }
    }
    // The replace handler substitutes invalid UTF-8 instead of throwing, so a damaged string can
    // still be shown.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
