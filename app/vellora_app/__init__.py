"""The work behind the Vellora backend: probing camera clips, making proxies and dailies with ffmpeg in
background jobs, and keeping each batch as a run folder with a manifest."""
