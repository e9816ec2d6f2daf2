"""The small files kept between launches: settings, recent folders and runs, and the profiles. Each is
read through the strict reader into its record; one that cannot be read is logged and replaced by an
empty one, never by a guess, and a write that fails is logged, never raised into the request loop."""

import os

from . import files, profiles
from .records import Recent, Settings


def read_record(path, record, log):
    if not path:
        return record()
    try:
        return record.from_json(files.read_json(path))
    except FileNotFoundError:
        return record()
    except ValueError as error:
        log("cannot read %s: %s" % (os.path.basename(path), error))
        return record()


LAYOUT_KEYS = ("results", "player")  # the results pane's width and the player's height
LAYOUT_MOST = 20000


class Stores:
    def __init__(self, settings_path, profiles_path, recent_path, log):
        self.log = log
        self.recent_path = recent_path
        self.settings_path = settings_path
        self.settings = read_record(settings_path, Settings, log)
        if settings_path and not os.path.lexists(settings_path):
            self.save(settings_path, self.settings.values)  # so the file named for it is there to edit
        self.recent = read_record(recent_path, Recent, log)
        self.profiles, self.profiles_error = profiles.load_file(profiles_path, log)

    def profile(self, name, kind):
        return next((p for p in self.profiles if p["name"] == name and p["kind"] == kind), None)

    def remember(self, key, value):
        """Puts a folder first in the recent runs ("runs") or sources ("sources") and keeps the file."""
        if not files.is_clean_path(value):
            return
        self.recent.remember(key, value)
        if self.recent_path:
            self.save(self.recent_path, self.recent.to_json())

    def save_farm(self, farm):
        """Keeps the farm's settings, and whatever else the settings file holds."""
        self.settings.farm = farm
        self.settings.values["farm"] = farm.to_json()
        if self.settings_path:
            self.save(self.settings_path, self.settings.values)

    def layout(self):
        """The page's pane sizes kept in the settings file: whole numbers of pixels, else none."""
        kept = self.settings.values.get("layout")
        kept = kept if isinstance(kept, dict) else {}
        return {k: v for k, v in kept.items() if k in LAYOUT_KEYS and type(v) is int and 0 < v <= LAYOUT_MOST}

    def save_layout(self, layout):
        """Keeps the page's pane sizes, and whatever else the settings file holds."""
        self.settings.values["layout"] = layout
        if self.settings_path:
            self.save(self.settings_path, self.settings.values)

    def save(self, path, value):
        try:
            files.write_json(path, value, ensure_ascii=True)
        except (OSError, ValueError) as error:
            self.log("cannot write %s: %s" % (os.path.basename(path), error))
