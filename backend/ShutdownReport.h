// The supervisor's shutdown report, "supervisor-shutdown.json" in the data directory. Written by
// the supervisor only; the host reads it after an unexpected end and at the end of the shutdown.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

inline constexpr const char* kShutdownReportName = "supervisor-shutdown.json";

std::string shutdownReportPath(const std::string& dataDir);
// The report when it can be read and is a JSON object; none otherwise (missing, unreadable, not
// JSON, or another top level).
std::optional<nlohmann::json> readShutdownReport(const std::string& dataDir);
// The same, from the file's text.
std::optional<nlohmann::json> parseShutdownReport(const std::string& text);
// What the log and the alert say of a report: the backend's exit code ("unknown" when the report
// has none) and how many processes survived the stop ("n/a" when the report does not say).
std::string reportExitCodeText(const nlohmann::json& report);
std::string reportSurvivorsText(const nlohmann::json& report);
// A JSON value as the log and the alert show it: numbers in decimal, anything else as compact JSON.
std::string reportValueText(const nlohmann::json& value);
