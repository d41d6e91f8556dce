/* A preloaded library that has nothing to do with name lookups. */
int tarnvold_harmless_preload(void) {
    return 1;
}
