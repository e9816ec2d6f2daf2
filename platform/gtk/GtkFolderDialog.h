// The folder dialog on GTK 4.8 (GTK's file chooser dialog in folder mode).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

// Shows the dialog transient for `parent` (may be null) and returns at once; `done` runs later on
// the main thread with the chosen folder's path, or none when the user cancelled.
void gtkChooseFolder(GtkWindow* parent, const std::string& message, const std::string& acceptLabel,
    std::function<void(std::optional<std::string>)> done);
