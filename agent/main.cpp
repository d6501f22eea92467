// pathvane-agent: start-up (being built).
int main() { return 0; }
