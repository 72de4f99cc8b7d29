// Linked statically, so a preloaded observer never loads: a run that yields no events.
int main(void) {
    return 0;
}
