// lexbor: HTML documents parsed as a browser does, CSS selectors, text,
// attributes and serialised HTML.
#include "sink.h"
#include "common/module.h"

#include <lexbor/css/css.h>
#include <lexbor/html/html.h>
#include <lexbor/selectors/selectors.h>

#include <cstring>

// lexbor is linked statically, so the headers' version is the linked one.
#ifndef TALVO_LEXBOR_VERSION
#define TALVO_LEXBOR_VERSION LEXBOR_VERSION_STRING
#endif

namespace talvo::lexbor {

lxb_status_t put_output(const lxb_char_t *data, size_t length, void *ctx) {
    static_cast<Sink *>(ctx)->append(data, length);
    return LXB_STATUS_OK;
}

namespace {

struct Doc {
    lxb_html_document_t *doc;
};

struct Node {
    Doc *doc;
    lxb_dom_node_t *node;
};

int doc_gc(void *p, size_t) {
    auto *d = static_cast<Doc *>(p);
    if (d->doc != nullptr) {
        lxb_html_document_destroy(d->doc);
        d->doc = nullptr;
    }
    return 0;
}

// A node owns nothing: it keeps its document alive instead.
int node_gcmark(void *p, size_t) {
    janet_mark(janet_wrap_abstract(static_cast<Node *>(p)->doc));
    return 0;
}

void node_tostring(void *p, JanetBuffer *buffer) {
    lxb_dom_node_t *node = static_cast<Node *>(p)->node;
    if (node->type != LXB_DOM_NODE_TYPE_ELEMENT) {
        return;
    }
    size_t len = 0;
    const lxb_char_t *name = lxb_dom_element_qualified_name(lxb_dom_interface_element(node), &len);
    if (name != nullptr) {
        janet_buffer_push_bytes(buffer, name, static_cast<int32_t>(len));
    }
}

int node_compare(void *lhs, void *rhs) {
    auto a = reinterpret_cast<uintptr_t>(static_cast<Node *>(lhs)->node);
    auto b = reinterpret_cast<uintptr_t>(static_cast<Node *>(rhs)->node);
    return a < b ? -1 : (a > b ? 1 : 0);
}

int32_t node_hash(void *p, size_t) {
    auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(static_cast<Node *>(p)->node));
    return static_cast<int32_t>(static_cast<uint32_t>((a >> 32) ^ (a & 0xFFFFFFFFu)));
}

const JanetAbstractType kDocType = {"lexbor/document", doc_gc, JANET_ATEND_GC};

const JanetAbstractType kNodeType = {"lexbor/node", nullptr,   node_gcmark,     nullptr,
                                     nullptr,       nullptr,   nullptr,         node_tostring,
                                     node_compare,  node_hash, JANET_ATEND_HASH};

Janet new_node(Doc *doc, lxb_dom_node_t *node) {
    auto *n = static_cast<Node *>(janet_abstract(&kNodeType, sizeof(Node)));
    n->doc = doc;
    n->node = node;
    return janet_wrap_abstract(n);
}

struct Target {
    Doc *doc;
    lxb_dom_node_t *node;
};

Target get_node(const Janet *argv, int32_t n) {
    if (auto *node = static_cast<Node *>(janet_checkabstract(argv[n], &kNodeType))) {
        return {node->doc, node->node};
    }
    if (auto *doc = static_cast<Doc *>(janet_checkabstract(argv[n], &kDocType))) {
        return {doc, lxb_dom_interface_node(doc->doc)};
    }
    janet_panicf("lexbor: expected a document or a node, got %v", argv[n]);
}

// The element a node argument stands for: itself, a document's root element, or
// null for any other node.
lxb_dom_element_t *element_of(lxb_dom_node_t *node) {
    if (node->type == LXB_DOM_NODE_TYPE_ELEMENT) {
        return lxb_dom_interface_element(node);
    }
    if (node->type == LXB_DOM_NODE_TYPE_DOCUMENT) {
        return lxb_dom_document_element(lxb_dom_interface_document(node));
    }
    return nullptr;
}

lxb_dom_element_t *get_element(const Janet *argv, int32_t n) {
    return element_of(get_node(argv, n).node);
}

struct Find {
    Doc *doc;
    JanetArray *found;
    bool first_only;
};

lxb_status_t add_match(lxb_dom_node_t *node, lxb_css_selector_specificity_t, void *ctx) {
    auto *find = static_cast<Find *>(ctx);
    janet_array_push(find->found, new_node(find->doc, node));
    return find->first_only ? LXB_STATUS_STOP : LXB_STATUS_OK;
}

// Runs one selection. Every lexbor object made here is released before it
// returns; a selector that does not parse leaves its text in *bad_log.
lxb_status_t run_find(Find &find, lxb_dom_node_t *root, const uint8_t *selector, std::size_t length,
                      JanetBuffer **bad_log) {
    lxb_css_parser_t *parser = lxb_css_parser_create();
    lxb_selectors_t *engine = lxb_selectors_create();
    lxb_status_t status = LXB_STATUS_ERROR_MEMORY_ALLOCATION;
    if (parser != nullptr && engine != nullptr) {
        status = lxb_css_parser_init(parser, nullptr);
        if (status == LXB_STATUS_OK) {
            status = lxb_selectors_init(engine);
        }
    }
    if (status == LXB_STATUS_OK) {
        // Each element once, however many parts of a list match it; the root is
        // never tested itself.
        lxb_selectors_opt_set(engine, LXB_SELECTORS_OPT_MATCH_FIRST);
        lxb_css_selector_list_t *list = lxb_css_selectors_parse(parser, selector, length);
        if (parser->status != LXB_STATUS_OK || list == nullptr) {
            Sink out{janet_buffer(64)};
            lxb_css_log_serialize(parser->log, put_output, &out,
                                  reinterpret_cast<const lxb_char_t *>(""), 0);
            if (out.buffer->count == 0) {
                janet_buffer_push_cstring(out.buffer, "it does not parse");
            }
            *bad_log = out.buffer;
        } else {
            status = lxb_selectors_find(engine, root, list, add_match, &find);
        }
        if (list != nullptr) {
            lxb_css_selector_list_destroy_memory(list);
        }
    }
    lxb_selectors_destroy(engine, true);
    lxb_css_parser_destroy(parser, true);
    return status;
}

Janet select_impl(int32_t argc, Janet *argv, bool first_only) {
    janet_fixarity(argc, 2);
    Target root = get_node(argv, 0);
    JanetByteView selector = janet_getbytes(argv, 1);
    Find find{root.doc, janet_array(first_only ? 1 : 0), first_only};
    JanetBuffer *bad_log = nullptr;
    lxb_status_t status =
        run_find(find, root.node, selector.bytes, static_cast<std::size_t>(selector.len), &bad_log);
    if (bad_log != nullptr) {
        // %S wants a Janet string, never a buffer's bytes.
        janet_panicf("lexbor: bad selector %q: %S", argv[1],
                     janet_string(bad_log->data, bad_log->count));
    }
    if (status != LXB_STATUS_OK && status != LXB_STATUS_STOP) {
        janet_panicf("lexbor: selecting %q failed (status %d)", argv[1], static_cast<int>(status));
    }
    if (!first_only) {
        return janet_wrap_array(find.found);
    }
    return find.found->count > 0 ? find.found->data[0] : janet_wrap_nil();
}

Janet out_string(const Sink &out, lxb_status_t status) {
    if (out.overflow) {
        janet_panic("lexbor: the output is too large for a Janet string");
    }
    if (status != LXB_STATUS_OK) {
        janet_panicf("lexbor: serializing failed (status %d)", static_cast<int>(status));
    }
    return janet_wrap_string(janet_string(out.buffer->data, out.buffer->count));
}

Janet serialize(int32_t argc, Janet *argv, bool deep) {
    janet_fixarity(argc, 1);
    Target t = get_node(argv, 0);
    Sink out{janet_buffer(256)};
    lxb_status_t status = deep ? lxb_html_serialize_deep_cb(t.node, put_output, &out)
                               : lxb_html_serialize_tree_cb(t.node, put_output, &out);
    return out_string(out, status);
}

Janet attr_value(lxb_dom_attr_t *attr) {
    size_t len = 0;
    const lxb_char_t *value = lxb_dom_attr_value(attr, &len);
    return value != nullptr ? janet_stringv(value, static_cast<int32_t>(len)) : janet_cstringv("");
}

TALVO_FN(cfun_lexbor_parse, "(lexbor/parse html)",
         "Parses a string or buffer of HTML into a document, as a browser would: markup that is "
         "not valid is repaired the way the HTML standard says, so parsing never fails on "
         "content. The document is freed when it and every node taken from it are garbage.") {
    janet_fixarity(argc, 1);
    JanetByteView html = janet_getbytes(argv, 0);
    auto *d = static_cast<Doc *>(janet_abstract(&kDocType, sizeof(Doc)));
    d->doc = lxb_html_document_create();
    if (d->doc == nullptr) {
        janet_panic("lexbor: out of memory");
    }
    lxb_status_t status =
        lxb_html_document_parse(d->doc, html.bytes, static_cast<std::size_t>(html.len));
    if (status != LXB_STATUS_OK) {
        lxb_html_document_destroy(d->doc);
        d->doc = nullptr;
        janet_panicf("lexbor: the HTML could not be parsed (status %d)", static_cast<int>(status));
    }
    return janet_wrap_abstract(d);
}

TALVO_FN(cfun_lexbor_select, "(lexbor/select root selector)",
         "Returns an array of the elements under root (a document or a node) that match a CSS "
         "selector, such as \"a[href]\" or \"nav > ul li:first-child\", in document order and "
         "each once. Root itself is never a match. A selector that does not parse is an error.") {
    return select_impl(argc, argv, false);
}

TALVO_FN(cfun_lexbor_select_first, "(lexbor/select-first root selector)",
         "Returns the first element under root (a document or a node) that matches a CSS "
         "selector, in document order, or nil if none does.") {
    return select_impl(argc, argv, true);
}

TALVO_FN(cfun_lexbor_text, "(lexbor/text node)",
         "Returns the text of a node and everything in it, as the DOM's textContent: markup "
         "removed, whitespace kept as written. A document gives the text of its <html>.") {
    janet_fixarity(argc, 1);
    lxb_dom_node_t *node = get_node(argv, 0).node;
    if (node->type == LXB_DOM_NODE_TYPE_DOCUMENT) {
        lxb_dom_element_t *root = element_of(node);
        if (root == nullptr) {
            return janet_cstringv("");
        }
        node = lxb_dom_interface_node(root);
    }
    size_t len = 0;
    lxb_char_t *text = lxb_dom_node_text_content(node, &len);
    if (text == nullptr) {
        return janet_cstringv("");
    }
    lxb_dom_document_t *owner = node->owner_document;
    if (len >= kOutputLimit) {
        lxb_dom_document_destroy_text(owner, text);
        janet_panic("lexbor: the text is too large for a Janet string");
    }
    Janet result = janet_stringv(text, static_cast<int32_t>(len));
    lxb_dom_document_destroy_text(owner, text);
    return result;
}

TALVO_FN(cfun_lexbor_attr, "(lexbor/attr node name)",
         "Returns the value of a node's attribute as a string, or nil if the node has no such "
         "attribute. An attribute written without a value, as in <input disabled>, gives \"\". "
         "HTML attribute names are matched without regard to case.") {
    janet_fixarity(argc, 2);
    lxb_dom_element_t *el = get_element(argv, 0);
    JanetByteView name = janet_getbytes(argv, 1);
    if (el == nullptr) {
        return janet_wrap_nil();
    }
    lxb_dom_attr_t *attr =
        lxb_dom_element_attr_by_name(el, name.bytes, static_cast<std::size_t>(name.len));
    return attr != nullptr ? attr_value(attr) : janet_wrap_nil();
}

TALVO_FN(cfun_lexbor_attrs, "(lexbor/attrs node)",
         "Returns a struct of a node's attributes, names to string values. A node that is not "
         "an element has none.") {
    janet_fixarity(argc, 1);
    lxb_dom_element_t *el = get_element(argv, 0);
    if (el == nullptr) {
        return janet_wrap_struct(janet_struct_end(janet_struct_begin(0)));
    }
    int32_t count = 0;
    for (lxb_dom_attr_t *a = lxb_dom_element_first_attribute(el); a != nullptr;
         a = lxb_dom_element_next_attribute(a)) {
        count++;
    }
    JanetKV *st = janet_struct_begin(count);
    for (lxb_dom_attr_t *a = lxb_dom_element_first_attribute(el); a != nullptr;
         a = lxb_dom_element_next_attribute(a)) {
        size_t len = 0;
        const lxb_char_t *name = lxb_dom_attr_qualified_name(a, &len);
        Janet key =
            name != nullptr ? janet_stringv(name, static_cast<int32_t>(len)) : janet_cstringv("");
        janet_struct_put(st, key, attr_value(a));
    }
    return janet_wrap_struct(janet_struct_end(st));
}

TALVO_FN(cfun_lexbor_tag, "(lexbor/tag node)",
         "Returns a node's tag name in lower case, such as \"div\", or nil for a node that is "
         "not an element. A document gives \"html\".") {
    janet_fixarity(argc, 1);
    lxb_dom_element_t *el = get_element(argv, 0);
    if (el == nullptr) {
        return janet_wrap_nil();
    }
    size_t len = 0;
    const lxb_char_t *name = lxb_dom_element_qualified_name(el, &len);
    return name != nullptr ? janet_stringv(name, static_cast<int32_t>(len)) : janet_wrap_nil();
}

TALVO_FN(cfun_lexbor_html, "(lexbor/html node)",
         "Returns a node and everything in it as HTML (the DOM's outerHTML). A document gives "
         "the whole document, with its doctype. The HTML is what lexbor parsed, so repaired "
         "markup comes back repaired.") {
    return serialize(argc, argv, false);
}

TALVO_FN(cfun_lexbor_inner_html, "(lexbor/inner-html node)",
         "Returns what is inside a node as HTML, without the node's own tags (the DOM's "
         "innerHTML).") {
    return serialize(argc, argv, true);
}

TALVO_FN(cfun_lexbor_version, "(lexbor/version)",
         "Returns the version of the bundled lexbor as a string of dotted numbers.") {
    janet_fixarity(argc, 0);
    return janet_cstringv(TALVO_LEXBOR_VERSION);
}

} // namespace
} // namespace talvo::lexbor

extern "C" void janet_module_entry_lexbor(JanetTable *env) {
    using namespace talvo::lexbor;
    const JanetRegExt regs[] = {
        TALVO_REG("parse", cfun_lexbor_parse),
        TALVO_REG("select", cfun_lexbor_select),
        TALVO_REG("select-first", cfun_lexbor_select_first),
        TALVO_REG("text", cfun_lexbor_text),
        TALVO_REG("attr", cfun_lexbor_attr),
        TALVO_REG("attrs", cfun_lexbor_attrs),
        TALVO_REG("tag", cfun_lexbor_tag),
        TALVO_REG("html", cfun_lexbor_html),
        TALVO_REG("inner-html", cfun_lexbor_inner_html),
        TALVO_REG("version", cfun_lexbor_version),
        JANET_REG_END,
    };
    janet_cfuns_ext(env, "lexbor", regs);
}
