// A "core" that ends at once, whatever it is asked.
int main() { return 3; }
