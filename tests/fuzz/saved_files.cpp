// The files the host reads back at start and at shutdown, whatever they hold: settings.json (the
// remembered output folder) and the supervisor's shutdown report. Reading never fails in a way
// other than "nothing remembered" or "no report", a remembered folder reads back as written, and
// what the log and the alert say of a report is one line of text.
#include "backend/ShutdownReport.h"
#include "grants/RememberedOutput.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);

    if (auto remembered = rememberedOutputIn(text)) {
        auto written = settingsTextFor(*remembered);
        // Any folder read from the file can be written again and reads back the same.
        if (!written || rememberedOutputIn(*written) != remembered)
            std::abort();
    }
    if (auto written = settingsTextFor(text)) {
        if (rememberedOutputIn(*written) != text)
            std::abort();
    }

    if (auto report = parseShutdownReport(text)) {
        if (!report->is_object())
            std::abort();
        for (const std::string& said : { reportExitCodeText(*report), reportSurvivorsText(*report) }) {
            if (said.empty() || said.find('\n') != std::string::npos)
                std::abort();
        }
    }
    return 0;
}
