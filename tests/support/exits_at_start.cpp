// A "launcher" that ends at once with code 1: what a broken new version does
// when it crashes at its start. Stamped with a version far above the real one.
int main() {
    return 1;
}
