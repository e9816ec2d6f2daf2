// The text of "settings.json", where the last output folder the backend accepted is remembered.
#pragma once

#include <optional>
#include <string>

// The remembered output folder in the file's text: its "output_dir" member when the text is a JSON
// object with a string there; none otherwise.
std::optional<std::string> rememberedOutputIn(const std::string& settingsText);
// The file's text remembering `path`; none for a path that is not UTF-8 (JSON could not hold it
// unchanged).
std::optional<std::string> settingsTextFor(const std::string& path);
