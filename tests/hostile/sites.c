/* A library whose functions the site symbolizer names: one exported, one static that only
 * .symtab holds (a stripped copy keeps .dynsym alone). */
__attribute__((noinline)) static int site_hidden(int n) {
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += i * i + (sum >> 3);
    }
    return sum;
}

__attribute__((noinline)) int site_exported(int n) {
    return site_hidden(n) + 1;
}

int (*site_hidden_address(void))(int) {
    return site_hidden;
}
