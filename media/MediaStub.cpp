// Placeholder until the media handler lands: every request is refused.
#include "media/QuarnMediaSchemeHandler.h"

QuarnMediaSchemeHandler::QuarnMediaSchemeHandler(std::weak_ptr<QuarnHost> hostRef)
    : host(std::move(hostRef))
{
}

QuarnMediaSchemeHandler::~QuarnMediaSchemeHandler() = default;

// The 403 with a zero Content-Length is already a complete answer, so the task is finished in the
// same call. Nothing is stored, so stopURLSchemeTask has nothing to undo.
void QuarnMediaSchemeHandler::startURLSchemeTask(const std::shared_ptr<SchemeTask>& task)
{
    task->didReceiveResponse(403, { { "Cache-Control", "no-store" }, { "Content-Length", "0" } });
    task->didFinish();
}

void QuarnMediaSchemeHandler::stopURLSchemeTask(const SchemeTask*) { }
