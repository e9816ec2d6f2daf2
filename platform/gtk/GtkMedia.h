// The quarnmedia scheme on WebKitGTK: the custom scheme on the web context, the loopback media
// server for media elements, fetch() and XHR, and the page script that maps quarnmedia URLs to it.
#pragma once

#include <memory>

#include <webkit/webkit.h>

class SchemeHandler;

// Called once while the web view is built, before the page loads.
void gtkInstallMedia(
    WebKitWebContext* context, WebKitUserContentManager* contentManager, std::weak_ptr<SchemeHandler> handler);
