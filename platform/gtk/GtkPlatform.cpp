// The GTK 4 / WebKitGTK 6.0 implementation of the desktop seam.
