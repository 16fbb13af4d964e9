// Entry point of norvd, the console build with service support.
int main() { return 0; }
