/* embedNames LIST OUTPUT: writes OUTPUT, a C source holding the domains of LIST (the lists' own
 * format: one a line, "#" lines and blank lines skipped) in the form the module compares names
 * in, sorted and without repeats, as the table tarnvold_shipped_names. Run at build time on the
 * shipped domains.txt, so that the module carries the shipped lists in itself. */
#include "NameLookup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int compare(const void* a, const void* b) {
    return strcmp(*(const char* const*)a, *(const char* const*)b);
}

static void trim(char* line) {
    size_t end = strlen(line);
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r' || line[end - 1] == ' ' ||
                       line[end - 1] == '\t')) {
        line[--end] = '\0';
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: embedNames LIST OUTPUT\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "r");
    if (in == NULL) {
        perror(argv[1]);
        return 1;
    }
    size_t count = 0;
    size_t capacity = 4096;
    char** names = malloc(capacity * sizeof *names);
    char line[1024];
    while (names != NULL && fgets(line, sizeof line, in) != NULL) {
        trim(line);
        const char* start = line + strspn(line, " \t");
        char normalized[TARNVOLD_NAME_MAX + 1];
        if (*start == '\0' || *start == '#' || tarnvold_name_normalize(start, normalized) <= 0) {
            continue;
        }
        if (count == capacity) {
            capacity *= 2;
            char** grown = realloc(names, capacity * sizeof *names);
            if (grown == NULL) {
                free(names);
                names = NULL;
                break;
            }
            names = grown;
        }
        names[count] = strdup(normalized);
        if (names[count] == NULL) {
            break;
        }
        ++count;
    }
    fclose(in);
    if (names == NULL || count == 0) {
        fprintf(stderr, "embedNames: %s holds no domain\n", argv[1]);
        return 1;
    }
    qsort(names, count, sizeof *names, compare);
    FILE* out = fopen(argv[2], "w");
    if (out == NULL) {
        perror(argv[2]);
        return 1;
    }
    fprintf(out, "/* Written by embedNames from the shipped domains.txt. */\n"
                 "#include \"NameLookup.h\"\n\n"
                 "static const char text[] =\n");
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i == 0 || strcmp(names[i], names[i - 1]) != 0) {
            fprintf(out, "    \"%s\\0\"\n", names[i]);
            ++kept;
        }
    }
    fprintf(out, "    ;\n\nstatic const uint32_t offsets[] = {\n");
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i == 0 || strcmp(names[i], names[i - 1]) != 0) {
            fprintf(out, "    %zu,\n", offset);
            offset += strlen(names[i]) + 1;
        }
    }
    fprintf(out,
            "};\n\nconst struct tarnvold_names tarnvold_shipped_names = {text, offsets, %zu};\n",
            kept);
    for (size_t i = 0; i < count; ++i) {
        free(names[i]);
    }
    free(names);
    return fclose(out) == 0 ? 0 : 1;
}
