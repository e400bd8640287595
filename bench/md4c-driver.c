/* md4c's C API on a Markdown file: md_html into a growing buffer sized as the
   binding sizes its own, best of N runs. Prints the best time in seconds. */
#include <md4c-html.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "driver.h"

typedef struct {
    char *data;
    size_t len, cap;
} Sink;

static void put(const MD_CHAR *text, MD_SIZE size, void *ud) {
    Sink *s = ud;
    if (s->len + size > s->cap) {
        size_t cap = s->cap * 2;
        while (cap < s->len + size) {
            cap *= 2;
        }
        s->data = realloc(s->data, cap);
        if (s->data == NULL) {
            abort();
        }
        s->cap = cap;
    }
    memcpy(s->data + s->len, text, size);
    s->len += size;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: md4c-driver FILE PARSER-FLAGS RUNS\n");
        return 2;
    }
    size_t n = 0;
    char *md = (char *)read_whole_file(argv[1], &n);
    if (md == NULL) {
        return 1;
    }
    unsigned flags = (unsigned)strtoul(argv[2], NULL, 0);
    int runs = atoi(argv[3]);
    double best = 1e9;
    size_t out_len = 0;
    for (int i = 0; i < runs; i++) {
        double t0 = now();
        Sink s = {NULL, 0, n + n / 4 + 16};
        s.data = malloc(s.cap);
        if (md_html(md, (MD_SIZE)n, put, &s, flags, MD_HTML_FLAG_SKIP_UTF8_BOM) != 0) {
            return 1;
        }
        double t = now() - t0;
        out_len = s.len;
        free(s.data);
        if (t < best) {
            best = t;
        }
    }
    printf("%.6f %zu\n", best, out_len);
    return 0;
}
