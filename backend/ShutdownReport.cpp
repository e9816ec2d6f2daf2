#include "backend/ShutdownReport.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

std::string shutdownReportPath(const std::string& dataDir)
{
    if (dataDir.empty() || dataDir.back() == '/')
        return dataDir + kShutdownReportName;
    return dataDir + "/" + kShutdownReportName;
}

std::optional<nlohmann::json> readShutdownReport(const std::string& dataDir)
{
    std::ifstream in(shutdownReportPath(dataDir), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    auto report = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (report.is_discarded() || !report.is_object())
        return std::nullopt;
    return report;
}

std::string reportValueText(const nlohmann::json& value)
{
    if (value.is_number_float()) {
        double number = value.get<double>();
        // A whole number read as floating point (3.0) is still shown as 3.
        if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 1e15) {
            char text[32];
            std::snprintf(text, sizeof text, "%.0f", number);
            return text;
        }
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
