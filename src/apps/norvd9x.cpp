// Entry point of norvd9x, the pseudo-service build.
int main() { return 0; }
