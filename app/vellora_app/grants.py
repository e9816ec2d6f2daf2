"""The folders the host granted this launch (the output folder and the run root) and the media ids
handed out for files inside the output folder.

A grant records the folder's identity (device and inode), as the host does: a folder renamed and
replaced by another, or by a link, after it was chosen is not written to."""

import os
import secrets

from . import files


def is_inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def is_strictly_inside(path, folder):
    return path != folder and is_inside(path, folder)


class Folder:
    """A granted folder: its real path and the identity it had when granted."""

    def __init__(self, path):
        self.path = os.path.realpath(path)
        try:
            info = os.stat(self.path)
            self.identity = (info.st_dev, info.st_ino)
        except OSError:
            self.identity = None  # missing when granted: never written to

    def problem(self):
        """Why it cannot be written now, or None."""
        try:
            info = os.stat(self.path)
        except OSError:
            return "gone"
        if self.identity is None:
            return "gone"
        if (info.st_dev, info.st_ino) != self.identity:
            return "replaced"
        if not os.access(self.path, os.W_OK | os.X_OK):
            return "not writable"
        return None


class Grants:
    def __init__(self):
        self.output = None
        self.run_root = None
        self.media = {}  # media id -> real path, for ids issued in this launch
        self.media_by_path = {}
        self.granted = []  # every output folder granted this launch: an offload may write to them

    @property
    def output_dir(self):
        return self.output.path if self.output else None

    @property
    def run_root_dir(self):
        return self.run_root.path if self.run_root else None

    def grant(self, output_dir, run_root):
        """(True, None) or (False, why)."""
        if not os.path.isdir(output_dir) or not os.access(output_dir, os.W_OK | os.X_OK):
            return False, "output folder is not a writable folder"
        if not files.is_clean_path(os.path.realpath(output_dir)):
            return False, "output folder path is not UTF-8"
        output = Folder(output_dir)
        root = Folder(run_root) if isinstance(run_root, str) and run_root else None
        self.output, self.run_root = output, root
        self.granted = [f for f in self.granted if f.path != output.path] + [output]
        # Ids of files outside the newly granted folder expire with the old grant.
        for media_id, path in list(self.media.items()):
            if not is_inside(path, output.path):
                del self.media[media_id]
                del self.media_by_path[path]
        return True, None

    def was_granted(self, path):
        """Whether `path` is a folder granted this launch, still the one granted and writable."""
        real = os.path.realpath(path) if files.is_clean_path(path) else None
        return any(f.path == real and f.problem() is None for f in self.granted)

    def output_problem(self):
        """Why nothing can be written now, as a sentence for the user, or None."""
        if self.output is None:
            return "Choose an output folder first."
        problem = self.output.problem()
        if problem == "replaced":
            return ("The output folder %s was moved or replaced since it was chosen. Choose the output folder "
                    "again." % self.output.path)
        if problem:
            return ("The output folder %s is no longer there or no longer writable. Choose the output folder "
                    "again." % self.output.path)
        if self.run_root is None or self.run_root.problem():
            return "There is no folder for saved runs. Choose the output folder again."
        return None

    def media_id_for(self, path):
        media_id = self.media_by_path.get(path)
        if media_id is None:
            media_id = "p" + secrets.token_hex(12)
            self.media[media_id] = path
            self.media_by_path[path] = media_id
        return media_id

    def media_id_inside_output(self, path):
        """A media id for a file inside the granted output folder, else None."""
        if not files.is_clean_path(path) or self.output is None:
            return None
        real = os.path.realpath(path)
        if not files.is_clean_path(real) or not is_strictly_inside(real, self.output.path) or not os.path.isfile(real):
            return None
        return self.media_id_for(real)

    def resolve(self, media_id):
        return self.media.get(media_id) if isinstance(media_id, str) else None

    def shown(self, path):
        """The real path of something inside a granted folder the user may be shown, or None."""
        if not files.is_clean_path(path):
            return None
        real = os.path.realpath(path)
        allowed = [f.path for f in (self.output, self.run_root) if f]
        return real if any(is_inside(real, f) for f in allowed) and os.path.exists(real) else None
