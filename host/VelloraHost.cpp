// Entry point: builds the GTK desktop and runs start-up.
int main() { return 0; }
