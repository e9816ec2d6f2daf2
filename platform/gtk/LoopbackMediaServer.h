// The loopback media server: quarnmedia requests of media elements, fetch() and XHR, carried over
// HTTP on 127.0.0.1 to the same handler as the custom scheme. The URL's path starts with a random
// secret made at every launch; a request without it is answered 404 and never reaches the handler.
// The secret is kept in memory only: never logged, never stored.
// Works around WebKitGTK's media player (GStreamer) refusing custom schemes, and the custom scheme's
// body stream growing the host with what is streamed; could go once the engine's media player loads
// registered schemes with backpressure.
#pragma once

#include <memory>
#include <optional>
#include <string>

class SchemeHandler;

// Starts the server once, on a random port; the base URL ("http://127.0.0.1:<port>/<secret>/"), or
// none when it could not listen. Main thread.
std::optional<std::string> gtkStartLoopbackMediaServer(std::weak_ptr<SchemeHandler> handler);

// The page script that maps quarnmedia://<rest> to <baseURL><rest> (a "#" in <rest> escaped, so the
// host still sees it) for the src of video, audio and source elements (property and attribute, also
// when set later) and for fetch() and XMLHttpRequest.
std::string gtkLoopbackMappingScript(const std::string& baseURL);
