// The quarnmedia URL scheme handler: one per host, refers back to the host without owning it.
#pragma once

#include "platform/SchemeTask.h"

#include <memory>

class QuarnHost;

inline constexpr const char* kMediaScheme = "quarnmedia";

class QuarnMediaSchemeHandler : public std::enable_shared_from_this<QuarnMediaSchemeHandler> {
public:
    explicit QuarnMediaSchemeHandler(std::weak_ptr<QuarnHost> host);
    ~QuarnMediaSchemeHandler();

    // Called by the web engine on the main thread.
    void startURLSchemeTask(const std::shared_ptr<SchemeTask>& task);
    void stopURLSchemeTask(const SchemeTask* task);

    std::weak_ptr<QuarnHost> host;
};
