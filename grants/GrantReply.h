// Reading the backend's answers to host-originated requests ("grant", "choose_run"). Stateless.
#pragma once

#include "host/QuarnHost.h"

#include <optional>
#include <string>

// A grant is accepted when a reply object came and its "ok" is JSON true or a non-zero number.
// A missing "ok", false, zero, null, a string, an array or an object is a refusal.
bool grantAccepted(const std::optional<Json>& reply);

// The reason a grant was not accepted, for the log: the error text, else the reply's "error"
// member (non-strings as JSON text), else `fallback`.
std::string grantFailureReason(
    const std::optional<Json>& reply, const std::optional<std::string>& error, const std::string& fallback);

// The page's answer to a chooser request: the backend's reply (or {"ok":false,"error": error text
// or "no reply"}) without "open_path" and with "request_id" set to `rid`.
Json pageAnswer(const std::optional<Json>& reply, const std::optional<std::string>& error, const std::string& rid);

// The last component of a path as the dialog returned it: trailing separators ignored, "/" for the root.
std::string lastPathComponent(const std::string& path);
