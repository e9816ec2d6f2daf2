#include "host/QuarnHost.h"

int gExitCode = 0;
std::optional<std::string> gLogPath;
std::shared_ptr<QuarnHost> gSigHost;

QuarnHost::QuarnHost(std::shared_ptr<TaskQueue> queue, DesktopPort* desktopPort)
    : ioQueue(std::make_shared<SerialQueue>("quarn.io"))
    , mainQueue(std::move(queue))
    , desktop(desktopPort)
{
}

QuarnHost::~QuarnHost() = default;

std::shared_ptr<QuarnHost> QuarnHost::create(std::shared_ptr<TaskQueue> mainQueue, DesktopPort* desktop)
{
    return std::shared_ptr<QuarnHost>(new QuarnHost(std::move(mainQueue), desktop));
}
