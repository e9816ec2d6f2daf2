// Placeholder until the folder dialog lands: every choice is cancelled.
#include "platform/gtk/GtkFolderDialog.h"

void gtkChooseFolder(GtkWindow*, const std::string&, const std::string&, std::function<void(std::optional<std::string>)> done)
{
    g_idle_add_once([](gpointer data) {
        auto* callback = static_cast<std::function<void(std::optional<std::string>)>*>(data);
        (*callback)(std::nullopt);
        delete callback;
    }, new std::function<void(std::optional<std::string>)>(std::move(done)));
}
