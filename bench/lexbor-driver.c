/* lexbor's C API on an HTML file: parse it into a document and run each selector
   over it (a fresh CSS parser and selectors engine per selection, the matches
   collected into an array), best of N runs. Prints the best time in seconds and
   the number of matches. */
#include <lexbor/css/css.h>
#include <lexbor/html/html.h>
#include <lexbor/selectors/selectors.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "driver.h"

typedef struct {
    lxb_dom_node_t **nodes;
    size_t len, cap;
} Found;

static lxb_status_t found(lxb_dom_node_t *node, lxb_css_selector_specificity_t spec, void *ctx) {
    (void)spec;
    Found *f = ctx;
    if (f->len == f->cap) {
        f->cap = f->cap ? f->cap * 2 : 16;
        f->nodes = realloc(f->nodes, f->cap * sizeof *f->nodes);
        if (f->nodes == NULL) {
            abort();
        }
    }
    f->nodes[f->len++] = node;
    return LXB_STATUS_OK;
}

static size_t select_all(lxb_dom_node_t *root, const char *selector) {
    lxb_css_parser_t *parser = lxb_css_parser_create();
    lxb_selectors_t *engine = lxb_selectors_create();
    if (lxb_css_parser_init(parser, NULL) != LXB_STATUS_OK ||
        lxb_selectors_init(engine) != LXB_STATUS_OK) {
        abort();
    }
    lxb_selectors_opt_set(engine, LXB_SELECTORS_OPT_MATCH_FIRST);
    lxb_css_selector_list_t *list =
        lxb_css_selectors_parse(parser, (const lxb_char_t *)selector, strlen(selector));
    if (parser->status != LXB_STATUS_OK || list == NULL) {
        abort();
    }
    Found f = {NULL, 0, 0};
    if (lxb_selectors_find(engine, root, list, found, &f) != LXB_STATUS_OK) {
        abort();
    }
    lxb_css_selector_list_destroy_memory(list);
    lxb_selectors_destroy(engine, true);
    lxb_css_parser_destroy(parser, true);
    free(f.nodes);
    return f.len;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: lexbor-driver FILE RUNS SELECTOR...\n");
        return 2;
    }
    size_t n = 0;
    lxb_char_t *html = (lxb_char_t *)read_whole_file(argv[1], &n);
    if (html == NULL) {
        return 1;
    }
    int runs = atoi(argv[2]);
    double best = 1e9;
    size_t matches = 0;
    for (int r = 0; r < runs; r++) {
        double t0 = now();
        lxb_html_document_t *doc = lxb_html_document_create();
        if (doc == NULL || lxb_html_document_parse(doc, html, n) != LXB_STATUS_OK) {
            return 1;
        }
        matches = 0;
        for (int i = 3; i < argc; i++) {
            matches += select_all(lxb_dom_interface_node(doc), argv[i]);
        }
        double t = now() - t0;
        lxb_html_document_destroy(doc);
        if (t < best) {
            best = t;
        }
    }
    printf("%.6f %zu\n", best, matches);
    return 0;
}
