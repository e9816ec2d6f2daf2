#include "host/QuarnHost.h"

#include "host/InstanceLock.h"

int gExitCode = 0;
std::shared_ptr<QuarnHost> gSigHost;

QuarnHost::QuarnHost(std::shared_ptr<TaskQueue> queue, DesktopPort* desktopPort)
    : mainQueue(std::move(queue))
    , desktop(desktopPort)
    , ioQueue(std::make_shared<SerialQueue>("quarn.io"))
{
}

QuarnHost::~QuarnHost() = default;

std::shared_ptr<QuarnHost> QuarnHost::create(std::shared_ptr<TaskQueue> mainQueue, DesktopPort* desktop)
{
    return std::shared_ptr<QuarnHost>(new QuarnHost(std::move(mainQueue), desktop));
}

void QuarnHost::_raiseWindow()
{
    assertMain("main only");
    // Taken in any case, so that a token never waits for a later raise it does not belong to.
    std::optional<std::string> activationToken = takeRaiseToken(dataDir);
    // A window the user closed stays closed: the close started the shutdown, which ends the process.
    if (window && !windowClosed)
        window->present(activationToken.value_or(""));
}
