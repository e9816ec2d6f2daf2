"""The work behind the Vellora backend: probing camera clips, making proxies and dailies with ffmpeg in
background jobs, and keeping each batch as a run folder with a manifest."""

# The same as the project's VERSION in CMakeLists.txt; the page's About shows it.
__version__ = "0.1.0"
