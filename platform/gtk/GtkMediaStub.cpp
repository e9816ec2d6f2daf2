// Placeholder until the media scheme lands on WebKitGTK.
#include "platform/gtk/GtkMedia.h"

void gtkInstallMedia(WebKitWebContext*, WebKitUserContentManager*, std::weak_ptr<QuarnMediaSchemeHandler>) { }
